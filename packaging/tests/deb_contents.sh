#!/usr/bin/env bash
# Packs the current build with the project's CPack configuration and checks the package
# with dpkg-deb: control fields, maintainer scripts, every file in its place with its mode,
# and that the unpacked host finds App and App's core library in its own folder.
set -euo pipefail
build="$1"; ui="$2"
command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb is missing"; exit 77; }
command -v dpkg-shlibdeps >/dev/null || { echo "SKIP: dpkg-shlibdeps is missing (dpkg-dev)"; exit 77; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.txt" 2>&1 || { cat "$work/cpack.txt"; exit 1; }
deb=$(ls "$work"/out/tavo_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { cat "$work/cpack.txt"; echo "FAIL: no package written"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tavo ] || bad "Package is $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || bad "Architecture is $(field Architecture)"
[[ "$(field Version)" =~ ^1\.0\.0-[0-9]+$ ]] || bad "Version is $(field Version)"
depends=$(field Depends)
want=(systemd polkitd libc6 libcurl4 libnftables1 libgnutls30 libngtcp2-crypto-gnutls2 libicu72 libplist3 libmnl0 libssl3)
[ "$ui" = ui ] && want+=(libqt6quick6 qml6-module-qtquick-controls fonts-inter fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji iso-flags-svg)
for d in "${want[@]}"; do
  [[ ",$depends," =~ [,\ ]$d[\ ,\(] ]] || bad "Depends lacks $d: $depends"
done

dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || bad "maintainer script $s missing or not executable"
done
grep -q "systemd-sysusers tavo.conf" "$work/control/postinst" || bad "postinst does not create the group"
grep -q "enable --now tavo-tunnel.socket" "$work/control/postinst" || bad "postinst does not enable the socket"

# path, mode, and the link target for links
dpkg-deb -c "$deb" | awk '{ p = $6; sub(/^\.\//, "/", p); print p, $1, ($7 == "->" ? $8 : "") }' >"$work/list.txt"
expect() { # path mode-prefix [link target]
  local line; line=$(grep -E "^$1 " "$work/list.txt" || true)
  [ -n "$line" ] || { bad "$1 missing"; return; }
  [[ "$line" == "$1 $2"* ]] || bad "$1: $line, expected mode $2"
  [ -z "${3:-}" ] || [[ "$line" == *" $3" ]] || bad "$1: $line, expected a link to $3"
}
expect /usr/sbin/tunnel -rwxr-xr-x
expect /usr/bin/tavo-tunnelctl -rwxr-xr-x
expect /usr/lib/systemd/system/tavo-tunnel.service -rw-r--r--
expect /usr/lib/systemd/system/tavo-tunnel.socket -rw-r--r--
expect /usr/lib/sysusers.d/tavo.conf -rw-r--r--
expect /usr/share/polkit-1/rules.d/50-tavo-tunnel.rules -rw-r--r--
if [ "$ui" = ui ]; then
  expect /usr/lib/tavo/tavo-host -rwxr-xr-x
  expect /usr/lib/tavo/libApp.so -rw
  expect /usr/lib/tavo/libtavo_ffi.so -rw
  expect /usr/bin/tavo-host lrwxrwxrwx ../lib/tavo/tavo-host
  expect /usr/share/applications/tavo.desktop -rw-r--r--
  expect /usr/share/doc/tavo/Barlow-OFL.txt -rw-r--r--
fi
# Nothing of the build or the tests travels along.
if grep -E "gtest|gmock|benchmark|/include/|_test|fuzz|standin|tunnel-double|\.a " "$work/list.txt"; then
  bad "files of the build or the tests in the package"
fi

# The unit starts what the package installs.
dpkg-deb -x "$deb" "$work/root"
for exe in $(grep -hoE '^Exec[A-Za-z]*=[^ ]+' "$work/root/usr/lib/systemd/system/tavo-tunnel.service" | cut -d= -f2); do
  [ -x "$work/root$exe" ] || bad "the unit runs $exe, which the package lacks"
done
if [ "$ui" = ui ]; then
  # App and the core library resolve in the host's folder: every library they link is found.
  for lib in libApp.so libtavo_ffi.so; do
    ! ldd "$work/root/usr/lib/tavo/$lib" | grep -q "not found" || bad "$lib links a library that is not found"
  done
fi

[ "$fail" = 0 ] && echo "package ok: $(basename "$deb"), $(wc -l <"$work/list.txt") entries"
exit "$fail"

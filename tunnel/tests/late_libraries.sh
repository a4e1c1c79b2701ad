#!/usr/bin/env bash
# The daemon links neither GLib (its D-Bus calls go through the project's own client) nor
# the libraries that only a feature used now and then needs: libcurl (the connectivity
# check), libnftables (the network lock), GnuTLS and ngtcp2's helper for it (QUIC). Those are
# loaded when their feature first runs; linked, each would be mapped, and partly resident,
# from the daemon's start.
set -euo pipefail
daemon="$1"
command -v readelf >/dev/null || { echo "SKIP: readelf is missing"; exit 77; }
needed=$(readelf -d "$daemon" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || { echo "FAIL: no NEEDED entries in $daemon"; exit 1; }
fail=0
for lib in libcurl.so.4 libnftables.so.1 libgnutls.so.30 libngtcp2_crypto_gnutls.so.2 libgio-2.0.so.0 \
           libgobject-2.0.so.0 libglib-2.0.so.0; do
  if grep -qxF "$lib" <<<"$needed"; then
    echo "FAIL: the daemon links $lib"
    fail=1
  fi
done
exit $fail

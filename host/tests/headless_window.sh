#!/usr/bin/env bash
# tavo-host --window: the window takes the size asked for, the layouts keep their own sizes
# without it, and a size out of range is refused before App starts.
set -euo pipefail
host="$1"; app="$2"; core="$3"; script="$4"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software LANG=C.UTF-8 LC_ALL=C.UTF-8
export TAVO_NO_SECRET_SERVICE=1 ASAN_OPTIONS=detect_leaks=0
export TAVO_FAKE_CORE_SCRIPT="$script" TAVO_FAKE_CORE_JOURNAL="$work/journal.jsonl"
unset TAVO_UI_WINDOW
fail=0
for bad in 10x10 9000x700 700 700x500x2 x500 -700x500 700x500px; do
  rc=0
  "$host" --app "$app" --core "$core" --window "$bad" --headless >"$work/bad.txt" 2>&1 || rc=$?
  if [ "$rc" != 2 ] || ! grep -q "bad window size $bad" "$work/bad.txt"; then
    echo "FAIL: --window $bad gave $rc: $(cat "$work/bad.txt")"; fail=1
  fi
done
shot() {  # name, expected WxH, options...
  local name="$1" want="$2"; shift 2
  local state="$work/state-$name"; mkdir -m 700 "$state"
  "$host" --app "$app" --core "$core" --tunnel standin --state-dir "$state" --route /home --headless \
    --screenshot "$work/$name.png" "$@" >"$work/$name.out" 2>&1 || { echo "FAIL: $name exited $?"; tail -20 "$work/$name.out"; fail=1; return; }
  got=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$work/$name.png")
  [ "$got" = "$want" ] || { echo "FAIL: $name is $got, not $want"; fail=1; }
}
shot mobile 390x844 --layout mobile
shot asked 700x500 --layout desktop --window 700x500
shot tv-asked 960x540 --layout tv --window 960x540
exit $fail

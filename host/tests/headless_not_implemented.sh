#!/usr/bin/env bash
# Host calls App does not know get one "not_implemented" answer each and a WARN line; a call
# it knows is answered as handled. Runs App headless through tavo-host on the scripted fake
# core and records every answer App gives each call.
set -euo pipefail
host="$1"; app="$2"; core="$3"; script="$4"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software LANG=C.UTF-8 LC_ALL=C.UTF-8
export TAVO_NO_SECRET_SERVICE=1 ASAN_OPTIONS=detect_leaks=0
export TAVO_FAKE_CORE_SCRIPT="$script" TAVO_FAKE_CORE_JOURNAL="$work/journal.jsonl"
state="$work/state"; mkdir -m 700 "$state"
printf '{"tavoapp.com.tavo.cc/token": "tok-calls"}' > "$state/preferences.json"
cat > "$work/steps.json" <<STEPS
[
  {"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}},
  {"host_call": {"method": "vpn.noSuchMethod", "args": {"x": 1}, "reply_file": "$work/unknown.jsonl"}},
  {"host_call": {"method": "getClientVersion", "args": null, "reply_file": "$work/foreign.jsonl"}},
  {"host_call": {"method": "tunnel.stopped", "args": null, "reply_file": "$work/known.jsonl"}},
  {"wait_file": {"path": "$work/unknown.jsonl", "timeout_ms": 30000}},
  {"wait_file": {"path": "$work/foreign.jsonl", "timeout_ms": 30000}},
  {"wait_file": {"path": "$work/known.jsonl", "timeout_ms": 30000}},
  {"sleep_ms": 1000}
]
STEPS
"$host" --app "$app" --core "$core" --tunnel standin --state-dir "$state" --route /home --headless \
  --steps "$work/steps.json" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "FAIL: host exited $?"; grep -h "TestDrive" "$work/out.txt"; cat "$work/err.txt"; exit 1; }
fail=0
python3 - "$work" <<'PY' || fail=1
import json, sys
work = sys.argv[1]
def answers(name):
    return [json.loads(l) for l in open(f"{work}/{name}.jsonl") if l.strip()]
for name, method in (("unknown", "vpn.noSuchMethod"), ("foreign", "getClientVersion")):
    a = answers(name)
    assert len(a) == 1, (name, a)  # one answer per call
    assert a[0]["success"] is False and a[0]["error_code"] == "not_implemented", (name, a)
    assert method in a[0]["error_message"], (name, a)
known = answers("known")
assert len(known) == 1, known
assert known[0].get("error_code") != "not_implemented", known
logs = open(f"{work}/out.txt", errors="replace").read() + open(f"{work}/err.txt", errors="replace").read()
for method in ("vpn.noSuchMethod", "getClientVersion"):
    line = next((l for l in logs.splitlines() if "[NativeEventRouter] not implemented: " + method in l), None)
    assert line is not None and "WARN" in line, (method, line)
assert "[NativeEventRouter] not implemented: tunnel.stopped" not in logs
PY
[ "$fail" = 0 ] || { cat "$work/out.txt" | tail -40; cat "$work/err.txt" | tail -40; }
exit $fail

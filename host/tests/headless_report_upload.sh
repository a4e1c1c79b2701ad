#!/usr/bin/env bash
# The report page's send through tavo-host on the real core (the build that trusts the
# stand-in's test root) to tavo-core-service, read as the service reads it: a 4-byte length, the
# MessagePack map ("desc", "email", "scene") and the gzip of the host's log. The loading overlay
# covers the page while the service holds the upload; the notice follows and the desktop page
# stays open; the TV form closes the page. Without the log switch the body ends right after the
# map, and an address of spaces counts as none. A refusal shows the service's own message.
#   headless_report_upload.sh HOST APP CORE SCRIPTS SERVICE [SHOTS_DIR]
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
service="$5"; shots="${6:-$work}"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

start_service() { # name script-json
  printf '%s' "$2" > "$work/$1-service.json"
  "$service" --port-file "$work/$1.port" --root-file "$work/$1-root.pem" --script "$work/$1-service.json" \
    --log "$work/$1-service.log" 2>"$work/$1-service.err" &
  pids+=($!)
  for _ in $(seq 300); do [ -s "$work/$1.port" ] && [ -s "$work/$1-root.pem" ] && break; sleep 0.1; done
  [ -s "$work/$1.port" ] || { echo "FAIL: tavo-core-service $1 did not start"; cat "$work/$1-service.err"; exit 1; }
}
state() { # dir service-name
  signed_in "$1" tok-report
  printf '{"base_url_for_app": "https://127.0.0.1:%s"}' "$(tr -d '\n' < "$work/$2.port")" > "$1/secure_store.json"
  chmod 600 "$1/secure_store.json"
  printf 'first line\nsecond line\nthird line\n' > "$1/network.log"
}
# The uploads the service saw, decoded: [{"meta": [[key, value], ...], "log": text or null}, ...]
uploads() { python3 "$(dirname "$0")/feedback_uploads.py" "$work/$1-service.log"; }

# With the log: the overlay while the service holds the upload, then the notice; the page stays.
# While it shows, six more captures 300 ms apart: the indicator turns in one of them.
later=""
for i in 1 2 3 4 5 6; do
  shot="$work/sending-later-$i.png"; [ "$i" != 1 ] || shot="$shots/report-sending-later.png"
  later="$later {\"sleep_ms\": 300}, {\"tree\": \"$work/sending-later-$i.json\"}, {\"screenshot\": \"$shot\"},"
done
start_service ok '{"routes": {"/api/feedback/upload": {"delay_ms": 4000}}}'
state "$work/send" ok
ROUTE=/report drive send connect.json "$(cat <<STEPS
[$(wait_text reportTitle "Report a problem"),
 {"key": "The page froze", "object": "reportDescription"},
 {"key": "me@example.com", "object": "reportEmailInput"},
 {"click": "reportSend"}, {"wait_count": {"object": "loadingOverlay", "count": 1, "timeout_ms": 30000}},
 {"tree": "$work/sending.json"}, {"screenshot": "$shots/report-sending.png"},
$later
 {"wait_text": {"object": "toastCard", "property": "message", "text": "Thank you, we received your report.", "timeout_ms": 30000}},
 {"wait_count": {"object": "loadingOverlay", "count": 0, "timeout_ms": 30000}}, {"tree": "$work/sent.json"}, {"screenshot": "$shots/report-sent.png"}]
STEPS
)" TAVO_FFI_TEST_ROOT="$work/ok-root.pem" || fail=1
check "$work/sending.json" 'assert shown("loadingOverlay"), "no overlay while the upload is held"' || fail=1
# The overlay's loading indicator turns: another frame and other pixels in one of the captures
# that still hold it (a loaded machine can hold a drawn frame back, and the overlay goes once
# the service answers).
check "$work/sending.json" '
import json
player = lambda path: [o for o in json.load(open(path))["objects"] if o["objectName"] == "loadingAnimation"]
shot = lambda i: "'"$shots/report-sending-later.png"'" if i == 1 else "'"$work"'/sending-later-%d.png" % i
base = player("'"$work/sending.json"'")[0]
held = [(i, found[0]) for i in range(1, 7) for found in [player("'"$work"'/sending-later-%d.json" % i)]
        if found and found[0]["rect"] == base["rect"]]
assert held, "the overlay went before the first capture after it"
assert any(o["frame"] != base["frame"] for _, o in held), ("the frame stands still", base, held)
first = pixels("'"$shots/report-sending.png"'", base["rect"])
assert any(pixels(shot(i), base["rect"]) != first for i, _ in held), "the indicator stands still"
' || fail=1
check "$work/sent.json" '
assert not shown("loadingOverlay")
assert tree["location"] == "/report", tree["location"]
assert text("reportDescription") == "The page froze", "the desktop page keeps its texts"' || fail=1
uploads ok > "$work/ok.json" || fail=1
python3 - "$work/ok.json" <<'PY' || fail=1
import json, sys
ups = json.load(open(sys.argv[1]))
assert len(ups) == 1, ups
assert ups[0]["meta"] == [["desc", "The page froze"], ["email", "me@example.com"], ["scene", "manual"]], ups[0]["meta"]
# the host's log file as it stood at the send: the lines given, then what App itself logged
assert ups[0]["log"].startswith("first line\nsecond line\nthird line\n") and "App start" in ups[0]["log"], ups[0]["log"][:300]
PY

# Without the log, and an address of spaces: no "email" entry, nothing after the map.
state "$work/nolog" ok
ROUTE=/report drive nolog connect.json "$(cat <<STEPS
[$(wait_text reportTitle "Report a problem"),
 {"key": "No log this time", "object": "reportDescription"},
 {"key": "   ", "object": "reportEmailInput"},
 {"click": "reportWithLog"}, {"settle": true},
 {"click": "reportSend"},
 {"wait_text": {"object": "toastCard", "property": "message", "text": "Thank you, we received your report.", "timeout_ms": 30000}}]
STEPS
)" TAVO_FFI_TEST_ROOT="$work/ok-root.pem" || fail=1
uploads ok > "$work/ok2.json" || fail=1
python3 - "$work/ok2.json" <<'PY' || fail=1
import json, sys
ups = json.load(open(sys.argv[1]))
assert len(ups) == 2, ups
assert ups[1]["meta"] == [["desc", "No log this time"], ["scene", "manual"]], ups[1]["meta"]
assert ups[1]["log"] is None, "a body without the log ends after the map"
PY

# The TV form: the send closes the page (back to the settings) once the service took it.
state "$work/tv" ok
ROUTE=/report LAYOUT=tv drive tv connect.json "$(cat <<STEPS
[$(wait_text reportTitle "Report a problem"),
 {"key": "No picture", "object": "reportDescription"},
 {"click": "reportSend"},
 {"wait_text": {"object": "toastCard", "property": "message", "text": "Thank you, we received your report.", "timeout_ms": 30000}},
 {"settle": true}, {"tree": "$work/tv-sent.json"}]
STEPS
)" TAVO_FFI_TEST_ROOT="$work/ok-root.pem" || fail=1
check "$work/tv-sent.json" 'assert tree["location"] == "/setting", tree["location"]' || fail=1
uploads ok > "$work/ok3.json" || fail=1
python3 - "$work/ok3.json" <<'PY' || fail=1
import json, sys
ups = json.load(open(sys.argv[1]))
assert len(ups) == 3 and ups[2]["meta"] == [["desc", "No picture"], ["scene", "manual"]], ups
assert ups[2]["log"].startswith("first line\nsecond line\nthird line\n"), ups[2]["log"][:300]
PY

# The service refuses: its own message as the error notice, the overlay gone, the page open.
start_service down '{"routes": {"/api/feedback/upload": {"code": 10001, "msg": "Reports are closed today"}}}'
state "$work/down" down
ROUTE=/report drive down connect.json "$(cat <<STEPS
[$(wait_text reportTitle "Report a problem"),
 {"key": "Still broken", "object": "reportDescription"},
 {"click": "reportSend"},
 {"wait_text": {"object": "toastCard", "property": "message", "text": "Reports are closed today", "timeout_ms": 60000}},
 {"wait_count": {"object": "loadingOverlay", "count": 0, "timeout_ms": 30000}}, {"tree": "$work/down.json"}]
STEPS
)" TAVO_FFI_TEST_ROOT="$work/down-root.pem" || fail=1
check "$work/down.json" 'assert not shown("loadingOverlay") and tree["location"] == "/report"' || fail=1

exit $fail

#!/usr/bin/env bash
# What the home page asks of the rest of App reaches it: a return to the front while the phone
# or the desktop home shows refreshes the connect status through the core (and nothing does on
# another page);
# on the desktop the home's tray hooks are filled by the tray, whose icon breathes while a
# connect of the home runs and stops when it is cancelled.
#   headless_home_receivers.sh HOST APP CORE SCRIPTS
set -u
source "$(dirname "$0")/headless_lib.sh"

status_refreshes() {  # journal -> refreshes of the connect status
  python3 - "$1" <<'PY'
import json, sys
print(sum(1 for j in map(json.loads, open(sys.argv[1])) if j.get("call") == "refresh" and j.get("kind") == 6))
PY
}
ready='{"wait_text": {"object": "sheetStop", "text": "middle", "timeout_ms": 60000}}, {"sleep_ms": 1500}'
resume='{"app_state": "suspended"}, {"sleep_ms": 300}, {"app_state": "active"}'
desktop_ready='{"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}}, {"sleep_ms": 1500}'
for run in still resumed away desk-still desk-resumed; do signed_in "$work/$run"; done
LAYOUT=mobile drive still sheet.json "[$ready, {\"sleep_ms\": 3000}]" || fail=1
LAYOUT=mobile drive resumed sheet.json "[$ready, $resume, {\"sleep_ms\": 3000}]" || fail=1
LAYOUT=mobile ROUTE=/setting drive away sheet.json "[{\"sleep_ms\": 2500}, $resume, {\"sleep_ms\": 3000}]" || fail=1
# The desktop home refreshes on a return to the front too.
drive desk-still sheet.json "[$desktop_ready, {\"sleep_ms\": 3000}]" || fail=1
drive desk-resumed sheet.json "[$desktop_ready, $resume, {\"sleep_ms\": 3000}]" || fail=1
if [ "$fail" = 0 ]; then
  still=$(status_refreshes "$work/still-journal.jsonl")
  resumed=$(status_refreshes "$work/resumed-journal.jsonl")
  away=$(status_refreshes "$work/away-journal.jsonl")
  desk_still=$(status_refreshes "$work/desk-still-journal.jsonl")
  desk_resumed=$(status_refreshes "$work/desk-resumed-journal.jsonl")
  [ "$resumed" -gt "$still" ] || { echo "FAIL: a return to the front did not refresh the connect status ($still before, $resumed after)"; fail=1; }
  [ "$away" = 0 ] || { echo "FAIL: the connect status was refreshed with the home not shown ($away)"; fail=1; }
  [ "$desk_resumed" -gt "$desk_still" ] || { echo "FAIL: a return to the front of the desktop home did not refresh the connect status ($desk_still before, $desk_resumed after)"; fail=1; }
fi

# The desktop: the tray fills the home's hooks; the icon breathes while the home's connect is
# held and stops once it is cancelled.
signed_in "$work/tray"
drive tray connect_hold.json "[
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/tray-off.json\"},
  {\"click\": \"connectButton\"},
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connecting…\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/tray-connecting.json\"},
  {\"click\": \"connectButton\"},
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"sleep_ms\": 500},
  {\"tree\": \"$work/tray-cancelled.json\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/tray-off.json" '
assert "homeTrayProvider" in tree["providers"], tree["providers"]
assert tree.get("trayBreathing") is False, tree.get("trayBreathing")
' || fail=1
check "$work/tray-connecting.json" 'assert tree.get("trayBreathing") is True, "the tray icon does not breathe while connecting"' || fail=1
check "$work/tray-cancelled.json" 'assert tree.get("trayBreathing") is False, "the tray icon still breathes after the cancel"' || fail=1
exit $fail

#!/usr/bin/env bash
# App started on a core library that cannot be loaded (the path names no file): the home comes
# up with a clear notice instead of waiting for the core, and a press of connect ends at once
# as a failure the page shows. Arguments: HOST APP MISSING_CORE SCRIPTS.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
shots="${TAVO_NO_CORE_SHOTS:-$work}"
[ ! -e "$core" ] || { echo "FAIL: $core exists"; exit 1; }

signed_in "$work/nocore" tok-nocore
drive nocore connect.json "$(cat <<STEPS
[$(wait_text connectLabel Connect 60000),
 $(wait_text noticeMessage "The core library could not be loaded; connecting is not available." 10000),
 {"tree": "$work/start.json"}, {"screenshot": "$shots/no-core-start.png"},
 {"click": "connectButton"},
 $(wait_text noticeMessage "Connection failed. Please try again." 10000),
 {"tree": "$work/connect.json"}, {"screenshot": "$shots/no-core-connect.png"}]
STEPS
)" || fail=1

check "$work/start.json" '
assert text("connectLabel") == "Connect", text("connectLabel")
' || fail=1
check "$work/connect.json" '
assert text("connectLabel") == "Connect", text("connectLabel")
assert text("connectLabel") == "Connect", text("connectLabel")
' || fail=1
# Nothing went to a core: no journal was written.
[ ! -s "$work/nocore-journal.jsonl" ] || { echo "FAIL: a core answered"; fail=1; }
exit $fail

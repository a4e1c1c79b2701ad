#!/usr/bin/env bash
# A home page's start through tavo-host on the scripted fake core: the TV home loads the VPN
# information of the signed-in user (with the application configuration and the foreground
# refresh, which every home runs when shown), and the desktop home's first frame flushes the
# analytics queue, so an event a previous run left queued reaches the service.
#   headless_home_start.sh HOST APP CORE SCRIPTS
set -u
source "$(dirname "$0")/headless_lib.sh"

wait_flag() { printf '{"wait_file": {"path": "%s", "timeout_ms": 60000}}' "$1"; }

# The TV home's start loads.
signed_in "$work/tv"
await_journal tv "$work/tv-preload" 'calls("preload_info") and any(l.get("name") == "getAppConfig" for l in calls("http_request"))'
LAYOUT=tv drive tv tv_home.json "[
  $(wait_text tvCardTitle 'Not protected'),
  $(wait_flag "$work/tv-preload"),
  {\"settle\": true},
  {\"screenshot\": \"${SHOTS:-$work}/home-start-tv.png\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1

# The desktop home's first frame: the queued event is sent.
signed_in "$work/desk"
python3 - "$work/desk/preferences.json" <<'PY'
import json, sys, time
path = sys.argv[1]
prefs = json.load(open(path))
now = int(time.time() * 1000)
prefs["tavoapp.com.tavo.cc/pendingAnalyseEvents"] = [json.dumps(
    {"name": "queued_before", "parameters": {"client_value": "x"}, "created_at": now, "next_retry_at": 0, "retry_count": 0})]
json.dump(prefs, open(path, "w"))
PY
await_journal desk "$work/desk-flush" 'any(l.get("name") == "analyseEvent" and (l.get("body") or {}).get("name") == "queued_before" for l in calls("http_request"))'
drive desk sheet.json "[
  $(wait_text connectLabel Connect),
  $(wait_flag "$work/desk-flush"),
  {\"screenshot\": \"${SHOTS:-$work}/home-start-desktop.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
exit $fail

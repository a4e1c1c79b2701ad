#!/usr/bin/env bash
# The home's pending actions and its backdrop through tavo-host on the scripted fake core: the
# desktop entry's "Connect" (tavo-host --home-action connect) connects without a click, a second
# host's "Disconnect" is handed to the running one, the phone home switches to the fast mode and
# opens an application's routes from an action, links from outside naming an action are refused,
# the backdrop's dots fade while connected and hold still in the background, and a user marked
# for the application-library onboarding gets the library on the phone home. HOME_SHOTS=<dir>
# keeps the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"

# The desktop entry's "Connect" starts the host, whose home connects by itself; the backdrop's
# level rises to 0.2. Then "Disconnect" from a second host goes to the running one.
signed_in "$work/act"
(
  for _ in $(seq 1 1200); do [ -f "$work/act-connected.png" ] && break; sleep 0.1; done
  "$host" --app "$app" --state-dir "$work/act" --home-action disconnect >"$work/second-out.txt" 2>&1 \
    && touch "$work/handed"
) &
second=$!
HOST_ARGS="--home-action connect" drive act home_actions.json "[
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Disconnect\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"homeBackdrop\", \"property\": \"currentLevel\", \"text\": \"0.2\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"homeBackdrop\", \"property\": \"ticking\", \"text\": \"true\", \"timeout_ms\": 10000}},
  {\"tree\": \"$work/act.json\"},
  {\"app_state\": \"hidden\"},
  {\"wait_text\": {\"object\": \"homeBackdrop\", \"property\": \"ticking\", \"text\": \"false\", \"timeout_ms\": 10000}},
  {\"wait_text\": {\"object\": \"homeBackdrop\", \"property\": \"currentLevel\", \"text\": \"0\", \"timeout_ms\": 10000}},
  {\"app_state\": \"active\"},
  {\"wait_text\": {\"object\": \"homeBackdrop\", \"property\": \"ticking\", \"text\": \"true\", \"timeout_ms\": 10000}},
  {\"wait_text\": {\"object\": \"homeBackdrop\", \"property\": \"currentLevel\", \"text\": \"0.2\", \"timeout_ms\": 60000}},
  {\"screenshot\": \"$work/act-connected.png\"},
  {\"wait_file\": {\"path\": \"$work/handed\", \"timeout_ms\": 120000}},
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"screenshot\": \"$work/act-disconnected.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
wait "$second" || true
grep -q "the running tavo-host took the link" "$work/second-out.txt" || { echo "FAIL: second host: $(cat "$work/second-out.txt")"; fail=1; }
python3 - "$work/act-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j["call"] for j in map(json.loads, open(sys.argv[1])) if "call" in j]
assert calls.count("connect") == 1 and calls.count("disconnect") == 1, calls
assert calls.index("connect") < calls.index("disconnect"), calls
PY
check "$work/act.json" '
assert text("connectLabel") == "Disconnect", text("connectLabel")
assert shown("homeBackdrop")
' || fail=1

# The phone home: "fast" from the desktop entry switches the mode once; an action naming an
# application opens its routes; one naming an application the user does not have does nothing.
signed_in "$work/fast"
LAYOUT=mobile HOST_ARGS="--home-action fast" drive fast home_actions.json "[
  {\"wait_text\": {\"object\": \"modeButtonText\", \"text\": \"Fast\", \"timeout_ms\": 60000}},
  {\"link\": \"tavo://tavo.macos/home_shortcut?action=app:Nothing\"},
  {\"sleep_ms\": 1500},
  {\"wait_text\": {\"object\": \"appSheetState\", \"text\": \"closed\", \"timeout_ms\": 5000}},
  {\"link\": \"tavo://tavo.macos/home_shortcut?action=app:Mail\"},
  {\"wait_text\": {\"object\": \"appSheetState\", \"text\": \"open\", \"timeout_ms\": 60000}},
  {\"settle\": true},
  {\"screenshot\": \"$work/phone-app-routes.png\"}
]" || fail=1
python3 - "$work/fast-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j["call"] for j in map(json.loads, open(sys.argv[1])) if "call" in j]
assert calls.count("switch_mode") == 1, calls
assert "connect" not in calls, calls
PY

# Links from outside (a web page through the "tavo" scheme) never carry a home action.
mkdir -m 700 "$work/refused"
for l in "tavo://tavo.macos/home_shortcut?action=disconnect" "tavo://tavo.macos/HOME%5Fshortcut?action=connect"; do
  rc=0
  "$host" --app "$app" --state-dir "$work/refused" --headless "$l" >"$work/refused-out.txt" 2>&1 || rc=$?
  [ "$rc" = 2 ] && grep -q "home actions come only from --home-action" "$work/refused-out.txt" \
    || { echo "FAIL: link $l: exit $rc: $(cat "$work/refused-out.txt")"; fail=1; }
done
rc=0; "$host" --home-action reboot >"$work/bad-out.txt" 2>&1 || rc=$?
[ "$rc" = 2 ] && grep -q "unknown home action reboot" "$work/bad-out.txt" || { echo "FAIL: --home-action reboot: $rc"; fail=1; }

# The application-library onboarding: a user marked for it without applications gets the
# library on the settled phone home once the catalogue is there; the mark goes when it opens.
mkdir -m 700 "$work/onb"
printf '{"tavoapp.com.tavo.cc/token": "tok-headless", "tavoapp.com.tavo.cc/userId": 42, "tavoapp.com.tavo.cc/appLibraryOnboardingUserIdList": ["42"]}' \
  > "$work/onb/preferences.json"
LAYOUT=mobile drive onb home_onboarding.json "[
  {\"wait_text\": {\"object\": \"powerSwitch\", \"property\": \"status\", \"text\": \"off\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"libraryList\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
  {\"settle\": true},
  {\"screenshot\": \"$work/phone-onboarding.png\"}
]" || fail=1
python3 - "$work/onb/preferences.json" <<'PY' || fail=1
import json, sys
prefs = json.load(open(sys.argv[1]))
ids = prefs.get("tavoapp.com.tavo.cc/appLibraryOnboardingUserIdList", [])
assert "42" not in [str(i) for i in ids], ids
PY
# The same user on the desktop layout never gets it.
mkdir -m 700 "$work/onbdesk"
printf '{"tavoapp.com.tavo.cc/token": "tok-headless", "tavoapp.com.tavo.cc/userId": 42, "tavoapp.com.tavo.cc/appLibraryOnboardingUserIdList": ["42"]}' \
  > "$work/onbdesk/preferences.json"
drive onbdesk home_onboarding.json "[
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"sleep_ms\": 7000},
  {\"tree\": \"$work/onbdesk.json\"}
]" || fail=1
check "$work/onbdesk.json" 'assert not shown("libraryList"), "the library opened on the desktop"' || fail=1

# A friend's code entered from the home's invite card and taken by the service: the home then
# offers the share pop-up, which reports that it was shown.
deadline=$(( $(date +%s) + 30 * 3600 ))
mkdir -m 700 "$work/inv"
printf '{"tavoapp.com.tavo.cc/token": "tok-headless", "tavoapp.com.tavo.cc/userId": 42, "tavoapp.com.tavo.cc/inviteDeadline": %s, "tavoapp.com.tavo.cc/invited": false}' \
  "$deadline" > "$work/inv/preferences.json"
drive inv home_invite.json "[
  $(wait_text homeInviteRemaining "Days left to enter a friend's code: 1"),
  {\"settle\": true},
  {\"click\": \"homeInviteAccept\"},
  {\"settle\": true},
  {\"key\": \"FRND01\", \"object\": \"darkTextInput\"},
  $(wait_text darkTextInput FRND01 10000),
  {\"click\": \"inviteCodeConfirm\"},
  $(wait_text confirmTitle 'Use invite code FRND01?' 10000),
  {\"click\": \"confirmAccept\"},
  {\"wait_text\": {\"object\": \"sharePopupTitle\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 30000}},
  {\"wait_text\": {\"object\": \"homeFireworks\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 10000}},
  {\"tree\": \"$work/inv.json\"},
  {\"screenshot\": \"$work/desktop-share-popup.png\"},
  $(wait_text homeFireworksState idle 60000),
  {\"tree\": \"$work/inv-after.json\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
# The taken code is celebrated: the fireworks show plays over the home's backdrop, then ends
# and leaves nothing behind.
check "$work/inv.json" '
assert not shown("inviteCodeField"), "the code sheet is still open"
assert one("sharePopupTitle").get("fontWeight") == 700, one("sharePopupTitle").get("fontWeight")
assert text("homeFireworksState") == "running" and one("homeFireworks")["rect"][2:] == [890, 720], one("homeFireworks")["rect"]
' || fail=1
check "$work/inv-after.json" 'assert not shown("homeFireworks"), "the show stays after its end"' || fail=1
python3 - "$work/inv-journal.jsonl" <<'PY' || fail=1
import json, sys
reqs = [j for j in map(json.loads, open(sys.argv[1])) if j.get("call") == "http_request"]
subs = [r["body"] for r in reqs if r["name"] == "inviteSubmit"]
assert subs == [{"code": "FRND01"}], subs
PY

# The region list's slow-link banner: the host measures 80 ms to the access network over Wi-Fi,
# so the list says the latencies look higher; the side index moves down with it.
printf '{"network.accessProbe": {"result": {"medium": "wifi", "error": null, "samples": [{"ttl": 0, "us": 80000}, {"ttl": 0, "us": 81000}, {"ttl": 0, "us": 79000}]}}}' \
  > "$work/slow-answers.json"
signed_in "$work/slow"
HOST_ARGS="--host-answers $work/slow-answers.json" drive slow regions.json "[
  $(wait_text regionFigure_jp '35 ms'),
  $(wait_text slowLinkText 'Your Wi-Fi is slow right now, so latencies look higher.'),
  {\"tree\": \"$work/slow.json\"},
  {\"screenshot\": \"$work/desktop-slow-link.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/slow.json" '
b, first = one("slowLinkBanner")["rect"], by_y("regionRow_")[0]["rect"]
assert b[1] + b[3] <= first[1] + 0.5, ("the banner overlaps the first row", b, first)
' || fail=1

# The phone home's power switch: off, loading while the core holds the connect (a second tap
# cancels it), and on with the counter; the mode tiles, the sheet's handle with its slide-up
# guide and the tab bar around it.
signed_in "$work/phone"
LAYOUT=mobile drive phone connect_hold.json "[
  {\"wait_text\": {\"object\": \"powerSwitch\", \"property\": \"status\", \"text\": \"off\", \"timeout_ms\": 60000}},
  $(wait_text statusText 'Tap to start'),
  {\"settle\": true},
  {\"tree\": \"$work/phone-off.json\"},
  {\"screenshot\": \"$work/phone-off.png\"},
  {\"click\": \"powerSwitch\"},
  {\"wait_text\": {\"object\": \"powerSwitch\", \"property\": \"status\", \"text\": \"loading\", \"timeout_ms\": 60000}},
  {\"screenshot\": \"$work/phone-loading.png\"},
  {\"click\": \"powerSwitch\"},
  {\"wait_text\": {\"object\": \"powerSwitch\", \"property\": \"status\", \"text\": \"off\", \"timeout_ms\": 60000}}
]" || fail=1
check "$work/phone-off.json" '
for name in ("safeModeTile", "connectionTile", "fastModeTile", "sheetHandle", "sheetSlideUpGuide", "glassDockBar", "homeBackdrop"):
    assert shown(name), name
s, c, f = one("safeModeTile")["rect"], one("connectionTile")["rect"], one("fastModeTile")["rect"]
assert s[0] + s[2] <= c[0] and c[0] + c[2] <= f[0], ("tiles out of order", s, c, f)
# The safe tile draws the kit safe-mode icon, a 52 circle inside the tile; the fast tile, selected
# (the fast mode is the first mode), the kit fast-mode icon in place of its grey still face.
inside = lambda r, t: t[0] <= r[0] and r[0] + r[2] <= t[0] + t[2] and t[1] <= r[1] and r[1] + r[3] <= t[1] + t[3]
circle = one("safeModeCircle")["rect"]
assert circle[2] == 52 and circle[3] == 52 and inside(circle, s), (circle, s)
assert text("modeButtonText") == "Fast", text("modeButtonText")
assert shown("dockFastModeIcon") and shown("fastModeSquare") and not shown("dockFastModeStill"), "fast tile faces"
' || fail=1
signed_in "$work/phoneon"
LAYOUT=mobile drive phoneon home_actions.json "[
  {\"wait_text\": {\"object\": \"powerSwitch\", \"property\": \"status\", \"text\": \"off\", \"timeout_ms\": 60000}},
  {\"click\": \"powerSwitch\"},
  {\"wait_text\": {\"object\": \"powerSwitch\", \"property\": \"status\", \"text\": \"on\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"statusText\", \"matches\": \"00:00:0[2-9]\", \"timeout_ms\": 60000}},
  {\"screenshot\": \"$work/phone-on.png\"}
]" || fail=1

for p in "$work"/*.png; do
  head -c 8 "$p" | od -An -c | grep -q 'P   N   G' || { echo "FAIL: $p is no PNG"; fail=1; }
done
if [ -n "${HOME_SHOTS:-}" ]; then mkdir -p "$HOME_SHOTS" && cp "$work"/*.png "$HOME_SHOTS"/; fi
exit $fail

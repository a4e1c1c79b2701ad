#!/usr/bin/env bash
# The home page through tavo-host on the scripted fake core: disconnected (with the key hint
# on hover), connecting, connected with the counter running, a failed connect with one
# notice, signed out, and the narrow window. Every step waits for what it checks; nothing
# assumes a fast machine. HOME_SHOTS=<dir> keeps the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"

# Connecting is held by the core until the button cancels it (fast mode, Japan).
signed_in "$work/hold"
drive hold connect_hold.json "[
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/off.json\"},
  {\"hover\": \"connectButton\"},
  {\"tree\": \"$work/hover.json\"},
  {\"screenshot\": \"$work/desktop-off.png\"},
  {\"click\": \"connectButton\"},
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connecting…\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/connecting.json\"},
  {\"screenshot\": \"$work/desktop-connecting.png\"},
  {\"click\": \"connectButton\"},
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/off.json" '
assert text("connectLabel") == "Connect", text("connectLabel")
assert not shown("connectKeyHint"), "key hint without hover"
assert not shown("connectedTime")
assert text("routeSummary") == "Location", text("routeSummary")
assert text("routeChipText") == "Japan", text("routeChipText")
assert text("modeLabel") == "Fast" and shown("modeLabelBolt") and shown("modeLabelChevron"), text("modeLabel")
assert text("downRate") == "--" and text("downUnit") == "Mbps"
left, right = one("connectPanel")["rect"], one("rightPane")["rect"]
assert left[0] + left[2] <= right[0], (left, right)
# The connect panel: 24 in from the sides of the left pane (380 wide at 1120), 22 above the bottom;
# the region pane 10 under the title bar (44) that covers the top of the page.
sidebar = one("desktopSidebar")["rect"]
assert abs(left[0] - (sidebar[0] + sidebar[2] + 24)) < 1 and abs(left[2] - (380 - 48)) < 1 and abs(left[1] + left[3] - (720 - 22)) < 1, (sidebar, left)
assert abs(right[1] - (44 + 10)) < 1, right
assert one("connectButton")["rect"][1] > one("liveTrafficCard")["rect"][1], "connect panel not below the cards"
# The software renderer draws no shaders: the card's glass is its plain panel, the card's size.
assert shown("glassPanelPlain") and not shown("glassPanelBlur"), "the glass panel without its plain look"
assert one("glassPanelPlain")["rect"] == one("liveTrafficCard")["rect"], (one("glassPanelPlain"), one("liveTrafficCard"))
# The sidebar: the invitations item shows the one-colour gift picture, as the title bar does.
invites = by_y("sidebarRow")[1]["rect"]
gifts = [o["rect"] for o in objs if o["objectName"] == "navIconPicture"]
assert any(invites[0] <= g[0] and g[0] + g[2] <= invites[0] + invites[2] and invites[1] <= g[1] and g[1] + g[3] <= invites[1] + invites[3] for g in gifts), (invites, gifts)
picture("home/desktop_gift.png")
' || fail=1
check "$work/hover.json" 'assert text("connectKeyHint") == "Ctrl+\u21b5", text("connectKeyHint")' || fail=1
check "$work/connecting.json" '
assert text("connectLabel") == "Connecting…"
assert not shown("connectKeyHint")
assert text("routeSummary") == "Connecting…", text("routeSummary")
' || fail=1
python3 - "$work/hold-journal.jsonl" <<'PY' || fail=1
import json, sys
journal = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
calls = [j["call"] for j in journal]
assert calls.count("connect") == 1 and calls.count("disconnect") == 1, calls
# The page's start loads end in the foreground refresh, which asks for the region lists
# (refresh kind 1) before any connect.
kinds = [j.get("kind") for j in journal[:calls.index("connect")] if j["call"] == "refresh"]
assert 1 in kinds, kinds
PY

# Connected: the counter runs (two seconds or more: a loaded machine can pass a given second
# between two looks), the route line names the lane's choice.
signed_in "$work/on"
drive on connect.json "[
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"click\": \"connectButton\"},
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Disconnect\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"connectedTime\", \"matches\": \"(?!00:00:0[01])[0-9]{2}:[0-5][0-9]:[0-5][0-9]\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/on.json\"},
  {\"screenshot\": \"$work/desktop-on.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/on.json" '
assert text("connectLabel") == "Disconnect"
assert text("routeSummary") == "All traffic via Auto", text("routeSummary")
t, b = one("connectedTime")["rect"], one("connectLabel")["rect"]
assert t[1] + t[3] <= b[1] + 0.5, ("counter overlaps the label", t, b)
' || fail=1

# A failed connect: the page settles and shows one notice.
signed_in "$work/failed"
drive failed connect_failed.json "[
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"click\": \"connectButton\"},
  {\"wait_text\": {\"object\": \"noticeMessage\", \"text\": \"Connection failed. Please try again.\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/failed.json\"},
  {\"screenshot\": \"$work/desktop-failed.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/failed.json" '
cards = [o for o in objs if o["objectName"] == "noticeCard"]
assert len(cards) == 1, cards
' || fail=1

# Signed out (sign-in skipped): the button leads to the sign-in page and sends nothing.
mkdir -m 700 "$work/out"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$work/out/preferences.json"
drive out connect.json "[
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"click\": \"connectButton\"},
  {\"wait_text\": {\"object\": \"pageTitle\", \"text\": \"Welcome to Tavo\", \"timeout_ms\": 60000}}
]" || fail=1
python3 - "$work/out-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j.get("call") for j in map(json.loads, open(sys.argv[1])) if "call" in j]
assert "connect" not in calls, calls
PY

# The narrow window takes the sheet layout: the power switch above the tab bar, the quick
# selection of the regions in the sheet, the whole list a drag away. The sheet's first-launch
# animation (it raises the sheet and brings it back to its rest stop) has ended before the drag.
signed_in "$work/narrow"
drive narrow connect_hold.json "[
  {\"wait_text\": {\"object\": \"sheetFirstAnimation\", \"text\": \"done\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"sheetStop\", \"text\": \"middle\", \"timeout_ms\": 60000}},
  {\"settle\": {\"timeout_ms\": 60000}},
  {\"tree\": \"$work/narrow.json\"},
  {\"screenshot\": \"$work/desktop-narrow.png\"},
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": -420, \"ms\": 200, \"moves\": 10}},
  {\"wait_text\": {\"object\": \"sheetStop\", \"text\": \"open\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"regionSearchInput\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
  {\"wait_count\": {\"object\": \"regionRow_intelligent\", \"count\": 1, \"timeout_ms\": 60000}},
  {\"tree\": \"$work/narrow-open.json\"}
]" TAVO_UI_WINDOW=719x720 || fail=1
check "$work/narrow.json" '
assert not shown("rightPane") and not shown("connectPanel")
p = one("powerSwitch")["rect"]
bar = one("glassDockBar")["rect"]
assert p[0] >= 0 and p[0] + p[2] <= 719 and p[1] + p[3] <= bar[1], ("the power switch is cut off or under the tab bar", p, bar)
assert text("statusText") == "Tap to start", text("statusText")
' || fail=1
check "$work/narrow-open.json" 'assert shown("regionSearchInput") and any(o["objectName"].startswith("regionRow_") for o in objs), "no region list"' || fail=1

# The search shortcut on the narrow window finds the region list: from the sheet at its rest stop
# it raises the sheet, and the search field, shown once the sheet is up, takes the focus; from the
# applications tab it goes back to the regions tab, whose field takes the focus.
signed_in "$work/narrow-search"
drive narrow-search connect_hold.json "[
  {\"wait_text\": {\"object\": \"sheetFirstAnimation\", \"text\": \"done\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"sheetStop\", \"text\": \"middle\", \"timeout_ms\": 60000}},
  {\"settle\": {\"timeout_ms\": 60000}},
  {\"key\": \"K\", \"modifiers\": \"Ctrl\"},
  {\"wait_text\": {\"object\": \"sheetStop\", \"text\": \"open\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"regionSearchInput\", \"property\": \"activeFocus\", \"text\": \"true\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/narrow-search.json\"},
  {\"screenshot\": \"$work/desktop-narrow-search.png\"},
  {\"click\": \"laneTabApps\"},
  {\"wait_text\": {\"object\": \"lanePager\", \"property\": \"position\", \"text\": \"1\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"regionSearchInput\", \"property\": \"activeFocus\", \"text\": \"false\", \"timeout_ms\": 60000}},
  {\"settle\": {\"timeout_ms\": 60000}},
  {\"key\": \"K\", \"modifiers\": \"Ctrl\"},
  {\"wait_text\": {\"object\": \"lanePager\", \"property\": \"position\", \"text\": \"0\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"regionSearchInput\", \"property\": \"activeFocus\", \"text\": \"true\", \"timeout_ms\": 60000}}
]" TAVO_UI_WINDOW=719x720 || fail=1
check "$work/narrow-search.json" 'assert text("sheetStop") == "open" and one("regionSearchInput")["activeFocus"] is True' || fail=1

# The service's notice: the banner shows its Markdown rendered on one line (no markup; raw HTML
# as the plain text it is, an image as its alt text) and opens the detail page; there the
# Markdown shows without raw HTML or images.
signed_in "$work/notice"
drive notice home_notice.json "[
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"noticeRowTitle\", \"text\": \"Service window\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/notice-home.json\"},
  {\"screenshot\": \"$work/desktop-notice.png\"},
  {\"click\": \"noticeBanner\"},
  {\"wait_text\": {\"object\": \"noticeDetailTitle\", \"text\": \"Service window\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/notice.json\"},
  {\"screenshot\": \"$work/notice-detail.png\"},
  {\"click\": \"noticeClose\"},
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"noticeRowTitle\", \"text\": \"Service window\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/notice-back.json\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/notice-home.json" '
body = text("noticeRowBody")
assert body == "Maintenance Nodes in Tokyo restart at 02:00. <b>raw</b> tracker See status.", body
' || fail=1
# Closed, the pushed detail page returns to the home, its banner still in place.
check "$work/notice-back.json" 'assert tree["location"] == "/home" and shown("noticeBanner"), tree["location"]' || fail=1
check "$work/notice.json" '
body = text("noticeDetailBody")
assert "Maintenance" in body and "Tokyo" in body, body
assert "<img" not in body and "t.png" not in body, "an image in the notice"
assert "<b>raw</b>" not in body, "raw HTML passed through"
assert shown("noticeViewDetails") and shown("noticeClose")
' || fail=1
# Without a notice the page shows the empty texts and no link button.
signed_in "$work/nonotice"
ROUTE=/notification_detail drive nonotice connect_hold.json "[
  {\"wait_text\": {\"object\": \"noticeDetailTitle\", \"text\": \"No title\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/nonotice.json\"}
]" || fail=1
check "$work/nonotice.json" '
assert text("noticeDetailBody") == "Nothing to show.", text("noticeDetailBody")
assert not shown("noticeViewDetails")
' || fail=1

# With the safe mode alone offered the header shows the product's logo in place of the mode
# button; every picture of the home loaded.
python3 - "$scripts/connect.json" "$work/safe-only.json" <<'PY'
import json, sys
script = json.load(open(sys.argv[1]))
script["slots"]["vpn_init"]["snapshot"]["routing"] = {"effective": [True, False, False, False]}
json.dump(script, open(sys.argv[2], "w"))
PY
signed_in "$work/safeonly"
scripts="$work" drive safeonly safe-only.json "[
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"settle\": true}, {\"tree\": \"$work/safe-only-tree.json\"}, {\"screenshot\": \"$work/safe-only.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/safe-only-tree.json" '
logo = picture("home/logo.png")
assert logo["objectName"] == "homeHeaderLogo" and logo["rect"][2:] == [82, 28], logo
assert not shown("modeLabel"), "a mode button with one mode"
pictures_loaded()
' || fail=1
check "$work/off.json" 'assert not shown("homeHeaderLogo"); pictures_loaded()' || fail=1

for p in "$work"/*.png; do
  head -c 8 "$p" | od -An -c | grep -q 'P   N   G' || { echo "FAIL: $p is no PNG"; fail=1; }
done
if [ -n "${HOME_SHOTS:-}" ]; then mkdir -p "$HOME_SHOTS" && cp "$work"/*.png "$HOME_SHOTS"/; fi
exit $fail

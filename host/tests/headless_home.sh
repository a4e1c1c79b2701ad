#!/usr/bin/env bash
# The home page through tavo-host on the scripted fake core: disconnected (with the key hint
# on hover), connecting, connected with the counter running, a failed connect with one
# notice, signed out, the narrow window, and the desktop right pane's mode panel in each mode
# and feature set (in English and Arabic). Every step waits for what it checks; nothing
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

# The desktop's two panes: the left one holds the header, the cards and the connect panel only;
# the right one the mode panel of the current mode. In the fast mode with both features on that
# is the phone sheet's pager: the overseas regions under their route hint, the user's
# applications a tab away (no title over them), and the search shortcut from the applications
# goes back to the regions' field; with the applications alone it is their page alone, with the
# overseas regions alone their page under "Overseas sites"; in the safe mode the regions under
# "Location". In Arabic the panes swap sides and the tabs run from the right.
python3 - "$scripts/sheet.json" "$work" <<'PY'
import json, sys
for name, mode, effective in (("panel-both", 2, None), ("panel-apps", 2, [True, True, False, True]),
                              ("panel-intl", 2, [True, True, True, False]), ("panel-safe", 1, None)):
    script = json.load(open(sys.argv[1]))
    snapshot = script["slots"]["vpn_init"]["snapshot"]
    snapshot["view"]["mode"] = mode
    if effective: snapshot["routing"] = {"effective": effective}
    json.dump(script, open(f"{sys.argv[2]}/{name}.json", "w"))
# The safe mode, whose switch to the fast mode the core takes.
script = json.load(open(sys.argv[1]))
view = script["slots"]["vpn_init"]["snapshot"]["view"]
view["mode"] = 1
part = {k: view[k] for k in ("globalCode", "globalName", "foreignCode", "foreignName") if k in view}
script["slots"]["switch_mode"] = {"posts": [dict({"kind": 7, "tag": 0, "mode": 2}, **part), {"kind": 5, "request": "$id", "outcome": 0}]}
json.dump(script, open(f"{sys.argv[2]}/panel-switch.json", "w"))
PY
# Where a person sees a named item (cut by the lists and pages that clip it), whether it lies in
# the right pane, and that nothing of the applications shows in the left pane.
panes='
pane, left = one("rightPane")["rect"], one("homeCardsArea")["rect"]
rtl = tree["layoutDirection"] == "rtl"
assert (pane[0] < left[0]) == rtl, ("the panes are not on their sides", pane, left)
def seen(n):
    return [o["visibleRect"] for o in objs if o["objectName"] == n and "visibleRect" in o and o["visibleRect"][2] > 1 and o["visibleRect"][3] > 1]
def inside(n):
    assert seen(n), (n, "not seen")
    r = seen(n)[0]
    assert pane[0] - 0.5 <= r[0] and r[0] + r[2] <= pane[0] + pane[2] + 0.5 and pane[1] - 0.5 <= r[1] and r[1] + r[3] <= pane[1] + pane[3] + 0.5, (n, r, "not in the right pane", pane)
    return r
for o in objs:
    v = o.get("visibleRect", [0, 0, 0, 0])
    if o["objectName"].startswith(("homeAppRow_", "myApps", "homeSkeinsList", "laneTab")) and v[2] > 1 and v[3] > 1:
        assert not (left[0] < v[0] + v[2] / 2 < left[0] + left[2]), (o["objectName"], v, "in the left pane", left)
'
ar_prefs='{"tavoapp.com.tavo.cc/token": "tok-headless", "tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "ar"}'
signed_in "$work/panel-both"
scripts="$work" drive panel-both panel-both.json "[
  {\"wait_text\": {\"object\": \"laneTabApps\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"regionRow_jp\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
  {\"settle\": {\"timeout_ms\": 60000}},
  {\"tree\": \"$work/panel-both-regions.json\"},
  {\"screenshot\": \"$work/desktop-panel-regions.png\"},
  {\"click\": \"laneTabApps\"},
  {\"wait_text\": {\"object\": \"lanePager\", \"property\": \"position\", \"text\": \"1\", \"timeout_ms\": 60000}},
  {\"settle\": {\"timeout_ms\": 60000}},
  {\"tree\": \"$work/panel-both-apps.json\"},
  {\"screenshot\": \"$work/desktop-panel-apps.png\"},
  {\"key\": \"K\", \"modifiers\": \"Ctrl\"},
  {\"wait_text\": {\"object\": \"lanePager\", \"property\": \"position\", \"text\": \"0\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"regionSearchInput\", \"property\": \"activeFocus\", \"text\": \"true\", \"timeout_ms\": 60000}},
  {\"settle\": {\"timeout_ms\": 60000}},
  {\"tree\": \"$work/panel-both-search.json\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/panel-both-regions.json" "$panes"'
assert not shown("locationTitle"), "a title over the two pages"
tabs, hint = inside("laneTabs"), inside("internationalHint")
# The tabs 16 under the pane'"'"'s top and 16 in from its sides, the route hint under them.
assert abs(tabs[1] - (pane[1] + 16)) < 1 and abs(tabs[0] - (pane[0] + 16)) < 1 and abs(tabs[2] - (pane[2] - 32)) < 1, (tabs, pane)
assert tabs[1] + tabs[3] <= hint[1], (tabs, hint)
inside("regionRow_jp"); inside("regionSearchInput")
assert not seen("homeAppRow_Mail"), "the applications show beside the regions"
assert text("lanePagerState").startswith("page 0 active 0"), text("lanePagerState")
' || fail=1
check "$work/panel-both-apps.json" "$panes"'
tabs = inside("laneTabs")
for n in ("myAppsTitle", "myAppsAdd", "homeAppRow_Mail", "homeAppRow_Tube", "homeAppRow_Chatter", "homeAppRow_Maps"):
    r = inside(n)
    assert r[1] >= tabs[1] + tabs[3], (n, r, "not under the tabs", tabs)
    if n.startswith("homeAppRow_"): assert abs(r[0] - tabs[0]) < 1 and abs(r[2] - tabs[2]) < 1, (n, r, "not as wide as the tabs", tabs)
assert not seen("regionRow_jp"), "the regions show beside the applications"
assert text("lanePagerState").startswith("page 1 active 1"), text("lanePagerState")
' || fail=1
check "$work/panel-both-search.json" "$panes"'inside("regionSearchInput"); assert one("regionSearchInput")["activeFocus"] is True' || fail=1

signed_in "$work/panel-apps"
scripts="$work" drive panel-apps panel-apps.json "[
  {\"wait_text\": {\"object\": \"homeAppRow_Maps\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
  {\"settle\": {\"timeout_ms\": 60000}},
  {\"tree\": \"$work/panel-apps.json\"},
  {\"screenshot\": \"$work/desktop-panel-apps-only.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/panel-apps.json" "$panes"'
assert not shown("locationTitle") and not shown("laneTabs"), "a title or tabs over the applications alone"
title = inside("myAppsTitle"); inside("homeAppRow_Mail"); inside("homeAppRow_Maps")
assert abs(one("homeSkeinsList")["rect"][1] - (pane[1] + 16)) < 1, (one("homeSkeinsList")["rect"], pane)
assert not shown("regionSearchInput") and not seen("internationalHint"), "the regions with the applications alone"
' || fail=1

signed_in "$work/panel-intl"
scripts="$work" drive panel-intl panel-intl.json "[
  {\"wait_text\": {\"object\": \"regionRow_jp\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
  {\"settle\": {\"timeout_ms\": 60000}},
  {\"tree\": \"$work/panel-intl.json\"},
  {\"screenshot\": \"$work/desktop-panel-overseas-only.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/panel-intl.json" "$panes"'
assert text("locationTitle") == "Overseas sites", text("locationTitle")
title, hint = inside("locationTitle"), inside("internationalHint")
assert title[1] + title[3] <= hint[1] and not shown("laneTabs"), (title, hint)
inside("regionRow_jp")
assert not seen("homeAppRow_Mail") and not seen("myAppsTitle"), "the applications with the overseas regions alone"
' || fail=1

signed_in "$work/panel-safe"
scripts="$work" drive panel-safe panel-safe.json "[
  {\"wait_text\": {\"object\": \"regionRow_jp\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
  {\"settle\": {\"timeout_ms\": 60000}},
  {\"tree\": \"$work/panel-safe.json\"},
  {\"screenshot\": \"$work/desktop-panel-safe.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/panel-safe.json" "$panes"'
assert text("locationTitle") == "Location", text("locationTitle")
title, field = inside("locationTitle"), inside("regionSearch")
assert abs(field[1] - (title[1] + title[3] + 12)) < 1, (title, field)
inside("regionRow_jp")
assert not shown("lanePager") and not shown("myAppsTitle") and not shown("homeAppRow_Mail"), "the applications in the safe mode"
' || fail=1

# From the safe mode to the fast mode with both features: the title over the regions goes, and
# the tabs stand where they stand when the home starts in the fast mode, 16 under the pane's top.
signed_in "$work/panel-switch"
scripts="$work" drive panel-switch panel-switch.json "[
  {\"wait_text\": {\"object\": \"locationTitle\", \"text\": \"Location\", \"timeout_ms\": 60000}},
  {\"click\": \"modeButton\"},
  {\"wait_text\": {\"object\": \"modeRow_advance\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
  {\"settle\": {\"timeout_ms\": 60000}},
  {\"click\": \"modeRow_advance\"},
  {\"wait_text\": {\"object\": \"laneTabApps\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"modePopupState\", \"text\": \"closed\", \"timeout_ms\": 60000}},
  {\"settle\": {\"timeout_ms\": 60000}},
  {\"tree\": \"$work/panel-switch-tree.json\"},
  {\"screenshot\": \"$work/desktop-panel-switched.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/panel-switch-tree.json" "$panes"'
assert not shown("locationTitle"), "a title over the two pages"
tabs = inside("laneTabs")
assert abs(tabs[1] - (pane[1] + 16)) < 1, ("the tabs are not 16 under the pane'"'"'s top", tabs, pane)
' || fail=1

for window in 1120x720 720x720; do
  name="panel-ar-$window"
  mkdir -m 700 "$work/$name" && printf '%s' "$ar_prefs" > "$work/$name/preferences.json"
  scripts="$work" drive "$name" panel-both.json "[
    {\"wait_text\": {\"object\": \"laneTabApps\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
    {\"wait_text\": {\"object\": \"regionRow_jp\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
    {\"settle\": {\"timeout_ms\": 60000}},
    {\"tree\": \"$work/$name-regions.json\"},
    {\"screenshot\": \"$work/desktop-$name-regions.png\"},
    {\"click\": \"laneTabApps\"},
    {\"wait_text\": {\"object\": \"lanePager\", \"property\": \"position\", \"text\": \"1\", \"timeout_ms\": 60000}},
    {\"settle\": {\"timeout_ms\": 60000}},
    {\"tree\": \"$work/$name-apps.json\"},
    {\"screenshot\": \"$work/desktop-$name-apps.png\"}
  ]" TAVO_UI_WINDOW=$window || { fail=1; continue; }
  sides='
assert rtl, tree["layoutDirection"]
thumb, regions_tab, apps_tab = one("laneTabThumb")["rect"], inside("laneTabRegions"), inside("laneTabApps")
assert regions_tab[0] > apps_tab[0], ("the regions tab is not on the right", regions_tab, apps_tab)
'
  check "$work/$name-regions.json" "$panes$sides"'
assert abs(thumb[0] - regions_tab[0]) < 1, (thumb, regions_tab)
inside("regionRow_jp")
assert not seen("homeAppRow_Mail")
' || fail=1
  check "$work/$name-apps.json" "$panes$sides"'
assert abs(thumb[0] - apps_tab[0]) < 1, (thumb, apps_tab)
title, add = inside("myAppsTitle"), inside("myAppsAdd")
assert add[0] < title[0], ("the add button is not at the far end of the title in Arabic", add, title)
for n in ("homeAppRow_Mail", "homeAppRow_Maps"): inside(n)
assert not seen("regionRow_jp")
' || fail=1
done

# The service's notice: the banner shows its Markdown rendered on one line (no markup; raw HTML
# as the plain text it is, an image as its alt text) and opens the detail page; there the
# Markdown shows without raw HTML or images.
signed_in "$work/notice"
drive notice home_notice.json "[
  {\"wait_text\": {\"object\": \"connectLabel\", \"text\": \"Connect\", \"timeout_ms\": 60000}},
  {\"wait_text\": {\"object\": \"connectPointer\", \"property\": \"hoverEnabled\", \"text\": \"true\", \"timeout_ms\": 10000}},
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

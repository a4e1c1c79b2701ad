#!/usr/bin/env bash
# The phone home's sheet through tavo-host on the scripted fake core: it opens at its middle
# stop with the quick strip (the lane's region shortcuts, a repeated one listed once), a drag
# on its handle opens it fully with the lane tabs and the overseas regions, the "My apps" tab
# turns the strip into the quick applications (each once, the pause badge on those not routed
# to a location) and shows the apps list with the route labels, a drag collapses it and the
# collapsed sheet comes back after a restart; the handle is the bobbing slide-up guide until
# the sheet is first used, and stays the one mark after a restart; the handle raises it to the middle; a shortcut
# picks its region; a pull past the strip's end opens the sheet; a tap on the region in use
# opens its node sheet, which measures each node; the request page looks a name up and shows
# a failed send; the mode button's pop-up switches the mode once; a tapped application's sheet
# picks its route and removes another after the confirmation; the library's header drags its
# bottom sheet, which snaps back open or closes. Every step waits for what it
# checks. SHEET_SHOTS=<dir> keeps the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"

LAYOUT=mobile
export TAVO_UI_WINDOW=390x844

signed_in "$work/sheet"
wait_prop() { printf '{"wait_text": {"object": "%s", "property": "%s", "text": "%s", "timeout_ms": 60000}}' "$1" "$2" "$3"; }

drive sheet sheet.json "[
  $(wait_text quickStripStatus 'Location'),
  $(wait_text sheetStop 'middle'),
  $(wait_prop quickItem_se visible true),
  {\"tree\": \"$work/middle.json\"},
  {\"screenshot\": \"$work/sheet-middle.png\"},
  {\"click\": \"modeDockBackground\", \"at\": [6, 20]},
  {\"tree\": \"$work/labels-fading.json\"},
  {\"settle\": true},
  {\"tree\": \"$work/labels-regions.json\"},
  {\"screenshot\": \"$work/sheet-dock-regions.png\"},
  {\"click\": \"modeDockBackground\", \"at\": [6, 20]},
  {\"settle\": true},
  {\"tree\": \"$work/labels-modes.json\"},
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": -420, \"ms\": 200, \"moves\": 10}},
  $(wait_text sheetStop 'open'),
  $(wait_text regionTitle_de 'Germany'),
  {\"tree\": \"$work/open.json\"},
  {\"screenshot\": \"$work/sheet-open.png\"},
  {\"click\": \"laneTabApps\"},
  $(wait_text quickStripStatus 'Your apps wait for the connection'),
  $(wait_prop lanePager position 1),
  $(wait_prop homeAppRow_Maps visible true),
  {\"tree\": \"$work/apps.json\"},
  {\"screenshot\": \"$work/sheet-apps.png\"},
  {\"click\": \"sheetHandle\"},
  $(wait_text sheetStop 'middle'),
  $(wait_prop quickItem_Tube visible true),
  {\"tree\": \"$work/apps-strip.json\"},
  {\"screenshot\": \"$work/sheet-apps-strip.png\"},
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": 300, \"ms\": 200, \"moves\": 10}},
  $(wait_text sheetStop 'collapsed'),
  {\"tree\": \"$work/collapsed.json\"},
  {\"screenshot\": \"$work/sheet-collapsed.png\"}
]" || fail=1
check "$work/middle.json" '
items = [o["objectName"][len("quickItem_"):] for o in sorted((o for o in objs if o["objectName"].startswith("quickItem_")), key=lambda o: o["rect"][0])]
# A region is picked ("jp"): Auto stands first all the same, the way back to the automatic choice.
assert items == ["intelligent", "jp", "de", "fr", "se"], items
sheet = one("homeSheet")["rect"]
# The middle stop: 98 + the tab bar inset (78) + 108 points high.
assert abs(sheet[3] - (98 + 78 + 108)) < 1, sheet
dock = one("modeDock")["rect"]
assert dock[1] + dock[3] <= sheet[1], ("the dock is under the sheet", dock, sheet)
assert not shown("laneTabs"), "the body shows at the middle stop"
# Never used yet: the handle is the slide-up guide, two unbent handle marks one above the other.
assert shown("sheetSlideUpGuide") and not shown("sheetHandleMark")
marks = by_y("sheetGuideMark")
assert len(marks) == 2 and marks[0]["rect"][1] < marks[1]["rect"][1], marks
assert all(abs(m["rect"][2] - 36) < 0.5 and abs(m["rect"][3] - 9) < 0.5 for m in marks), marks
' || fail=1
# The mode dock open at the middle stop and folded at the top (the sheet's reveal): the switch
# 90.5 across, then 68; the caption areas 40.6, then 16.8; the dock 8 + 16 taller than switch and
# label band; the tiles centred at 20, 50 and 80 % of its width, sunk by 5 % of their height
# when folded.
dock_check() {
  check "$1" "
c = $2
lerp = lambda a, b: a + (b - a) * c
dock = one('modeDock')['rect']
near = lambda a, b: abs(a - b) < 0.51
sw = one('powerSwitch')['rect']
assert near(sw[2], lerp(90.5, 68)) and near(sw[3], lerp(90.5, 68)), sw
assert near(dock[3], lerp(90.5, 68) + 8 + lerp(44.8, 22.4) + 16), dock
for name, share in (('safeModeTile', 0.2), ('connectionTile', 0.5), ('fastModeTile', 0.8)):
    t = one(name)['rect']
    assert near(t[0] + t[2] / 2, dock[0] + share * dock[2]), (name, t, dock)
for area in ('safeTileLabelArea', 'fastTileLabelArea', 'statusArea'):
    assert near(one(area)['rect'][3], lerp(40.6, 16.8)), (area, one(area))
conn = one('connectionTile')['rect']
assert near(conn[1] - dock[1], 0.05 * c * conn[3]), (conn, dock)
"
}
dock_check "$work/middle.json" 0 || fail=1
dock_check "$work/open.json" 1 || fail=1
# A tap on the dock beside its tiles: the captions turn to the lanes' regions, the old text
# fading out while the new one fades in (both shown at first, the new one alone 700 ms later);
# a second tap turns them back.
check "$work/middle.json" '
assert text("safeTileLabel") == "Safe mode" and text("fastTileLabel") == "Fast mode"
assert not shown("safeTileLabelPrevious")
' || fail=1
check "$work/labels-fading.json" '
assert text("safeTileLabelPrevious") == "Safe mode" and text("fastTileLabelPrevious") == "Fast mode"
assert text("safeTileLabel") != "Safe mode" and text("fastTileLabel") != "Fast mode"
' || fail=1
check "$work/labels-regions.json" '
assert not shown("safeTileLabelPrevious") and not shown("fastTileLabelPrevious")
# The safe lane on its automatic choice; the fast tile names its lane code as it is.
assert text("safeTileLabel") == "Auto" and text("fastTileLabel") == "jp", (text("safeTileLabel"), text("fastTileLabel"))
' || fail=1
# The quick strip's tile of the region already selected ("jp") opens that region's servers
# instead of selecting it again.
signed_in "$work/current"
drive current sheet.json "[
  $(wait_text sheetStop 'middle'),
  $(wait_prop quickItem_jp visible true),
  {\"click\": \"quickItem_jp\"},
  $(wait_text nodeSheetTitle 'Japan'),
  {\"tree\": \"$work/current.json\"}
]" || fail=1
python3 - "$work/current-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j.get("call") for j in map(json.loads, open(sys.argv[1]))]
assert "select" not in calls and "connect" not in calls, ("the selected region was picked again", calls)
PY
# Safe mode: a region picked in the raised sheet sends the sheet back to its rest.
python3 - "$scripts/sheet.json" > "$work/safe.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["slots"]["vpn_init"]["snapshot"]["view"]["mode"] = 1
print(json.dumps(d))
PY
signed_in "$work/safe"
SCRIPTS_SAVED="$scripts"; scripts="$work"
drive safe safe.json "[
  $(wait_text sheetStop 'middle'),
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": -420, \"ms\": 200, \"moves\": 10}},
  $(wait_text sheetStop 'open'),
  $(wait_text regionTitle_fr 'France'),
  {\"click\": \"regionTitle_fr\"},
  $(wait_text sheetStop 'middle' 10000),
  {\"tree\": \"$work/safe-picked.json\"}
]" || fail=1
scripts="$SCRIPTS_SAVED"
python3 - "$work/safe-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if j.get("call") == "select"]
assert calls, "the pick sent no selection"
PY
check "$work/labels-modes.json" 'assert text("safeTileLabel") == "Safe mode" and not shown("safeTileLabelPrevious")' || fail=1
check "$work/open.json" '
sheet = one("homeSheet")["rect"]
assert sheet[1] < 100, sheet
assert shown("laneTabs") and shown("regionList"), "no lane tabs or region list"
assert text("internationalHint").startswith("Overseas sites"), text("internationalHint")
# Pulled up from the middle stop to the top: one tick, for the top stop.
assert text("sheetTicks") == "1", text("sheetTicks")
# Used once: the guide is gone, the one handle mark is back.
assert not shown("sheetSlideUpGuide") and shown("sheetHandleMark")
' || fail=1
check "$work/apps-strip.json" '
items = [o["objectName"][len("quickItem_"):] for o in sorted((o for o in objs if o["objectName"].startswith("quickItem_")), key=lambda o: o["rect"][0])]
assert items == ["Mail", "Chatter", "Tube"], items
assert shown("pauseBadge_Tube") and shown("pauseBadge_Chatter") and not shown("pauseBadge_Mail")
# Not connected: no application is accelerated, so none names its place.
assert text("quickAppName_Mail") == "Mail" and not shown("quickAppPlace_Mail")
' || fail=1

# Connected, an application routed to a location is accelerated: its name and, after it, "· "
# and the short code of its place; one routed directly or nowhere is not.
signed_in "$work/appson"
drive appson sheet.json "[
  $(wait_text sheetStop 'middle'),
  {\"settle\": true},
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": -420, \"ms\": 200, \"moves\": 10}},
  $(wait_text sheetStop 'open'),
  {\"click\": \"laneTabApps\"},
  $(wait_prop lanePager position 1),
  {\"click\": \"sheetHandle\"},
  $(wait_text sheetStop 'middle'),
  $(wait_prop quickItem_Tube visible true),
  {\"click\": \"sheetConnectButton\"},
  $(wait_prop quickAppPlace_Mail visible true),
  {\"settle\": true},
  {\"tree\": \"$work/apps-on.json\"},
  {\"screenshot\": \"$work/sheet-apps-on.png\"}
]" || fail=1
check "$work/apps-on.json" '
assert text("quickAppPlace_Mail") == "\u00b7 JP", text("quickAppPlace_Mail")
assert not shown("quickAppPlace_Tube") and not shown("quickAppPlace_Chatter")
assert not shown("pauseBadge_Mail") and shown("pauseBadge_Tube") and shown("pauseBadge_Chatter")
' || fail=1
check "$work/apps.json" '
rows = [o["objectName"] for o in by_y("homeAppRow_")]
assert rows == ["homeAppRow_Mail", "homeAppRow_Tube", "homeAppRow_Chatter", "homeAppRow_Maps"], rows
assert text("homeAppRoute_Mail") == "JP", text("homeAppRoute_Mail")
assert text("homeAppRoute_Tube") == "Direct", text("homeAppRoute_Tube")
# The apps page stands where the regions page stood.
assert abs(one("homeSkeinsList")["rect"][0] - one("laneTabs")["rect"][0]) < 1
' || fail=1
check "$work/collapsed.json" '
sheet = one("homeSheet")["rect"]
assert abs(sheet[3] - (98 + 78)) < 1, sheet
' || fail=1
grep -q '"tavoapp.com.tavo.cc/homeQuickSelectionCollapsed": *true' "$work/sheet/preferences.json" \
  || { echo "FAIL: the collapsed flag was not stored"; cat "$work/sheet/preferences.json"; fail=1; }
grep -q '"tavoapp.com.tavo.cc/haveShowHomeSlideUpGuide": *true' "$work/sheet/preferences.json" \
  || { echo "FAIL: the slide-up guide was not stored as seen"; cat "$work/sheet/preferences.json"; fail=1; }

# After a restart the sheet is collapsed; its handle raises it to the middle; a shortcut picks
# its region; a pull past the strip's end opens the sheet; a tap on the region in use opens
# its nodes.
cp -a "$work/sheet" "$work/again"
drive again sheet.json "[
  $(wait_text sheetStop 'collapsed'),
  {\"tree\": \"$work/again-start.json\"},
  {\"click\": \"sheetHandle\"},
  $(wait_text sheetStop 'middle'),
  $(wait_prop quickItem_de visible true),
  {\"click\": \"quickItem_de\"},
  $(wait_prop quickItem_de checked true),
  {\"drag\": {\"object\": \"quickCarousel\", \"dx\": -300, \"ms\": 300, \"moves\": 12}},
  $(wait_text sheetStop 'open'),
  $(wait_text regionTitle_de 'Germany'),
  {\"click\": \"regionTitle_de\"},
  $(wait_text nodeSheetTitle 'Germany'),
  $(wait_text nodeFigure_de-1 '80 ms'),
  $(wait_text nodeSheetRefreshLabel 'Refresh latency'),
  {\"tree\": \"$work/nodes.json\"},
  {\"screenshot\": \"$work/node-sheet.png\"}
]" || fail=1
check "$work/again-start.json" 'assert not shown("sheetSlideUpGuide") and shown("sheetHandleMark"), "the guide came back after a restart"' || fail=1
python3 - "$work/again-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
sel = [c for c in calls if c["call"] == "select"]
assert len(sel) == 1 and sel[0]["code"] == "de", sel
probes = [c["target"] for c in calls if c["call"] == "probe_start"]
assert "10.0.0.2:443" in probes, probes
PY
check "$work/nodes.json" '
assert not shown("nodeLoading_de-1")
# The measurement is over: the refresh row shows its speedometer, no spinner, and is a whole
# row at least 52 high.
row, node = one("nodeSheetRefresh")["rect"], one("nodeFigure_de-1")["rect"]
assert shown("refreshLatencyIcon") and not shown("refreshLatencySpinner")
assert row[3] >= 52 and row[0] + row[2] >= node[0] + node[2], (row, node)
# The sheet stands over the floating tab bar.
sheet, bar = one("nodeSheet")["rect"], one("glassDockBar")["rect"]
assert sheet[1] + sheet[3] >= bar[1] + bar[3], (sheet, bar)
' || fail=1

# The mode button opens the mode pop-up under it (300 wide at most, 16 from the edges); a
# double tap on a mode switches once.
signed_in "$work/modes"
drive modes sheet.json "[
  $(wait_text sheetStop 'middle'),
  $(wait_prop modeButton visible true),
  {\"click\": \"modeButton\"},
  $(wait_prop modeRow_global visible true),
  {\"settle\": true},
  {\"tree\": \"$work/modes.json\"},
  {\"screenshot\": \"$work/mode-popup.png\"},
  {\"click\": \"modeRow_global\"},
  {\"click\": \"modeRow_global\"},
  $(wait_text modePopupState 'closed'),
  {\"settle\": true},
  {\"tree\": \"$work/modes-closed.json\"}
]" || fail=1
check "$work/modes.json" '
panel = one("modePopupSurface")["rect"]
assert abs(panel[2] - 300) < 1, panel
assert panel[0] >= 16 and panel[0] + panel[2] <= 390 - 16 + 0.5, panel
button = one("modeButton")["rect"]
assert abs(panel[1] - (button[1] + button[3] / 2 + 24)) < 1, (panel, button)
assert shown("modeRowMark_advance") and not shown("modeRowMark_global"), "the fast mode is the current one"
' || fail=1
check "$work/modes-closed.json" '
assert not shown("modePopupSurface"), "the pop-up stays open"
' || fail=1
python3 - "$work/modes-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if j.get("call") == "switch_mode"]
assert len(calls) == 1, calls
PY

# A tap on an application opens its sheet: its route, automatic picked, a location picked from
# its own list (which closes both), then removing another application after the confirmation.
signed_in "$work/apps"
drive apps sheet.json "[
  $(wait_text sheetStop 'middle'),
  {\"click\": \"sheetHandle\"},
  $(wait_text sheetStop 'open'),
  {\"click\": \"laneTabApps\"},
  $(wait_prop homeAppRow_Mail visible true),
  {\"click\": \"homeAppRow_Mail\"},
  $(wait_prop routeAuto visible true),
  {\"settle\": true},
  {\"tree\": \"$work/app-sheet.json\"},
  {\"screenshot\": \"$work/app-sheet.png\"},
  {\"click\": \"routeAuto\"},
  $(wait_prop routeAuto checked true),
  {\"click\": \"routeRegion\"},
  $(wait_prop appRouteRow_de visible true),
  {\"settle\": true},
  {\"tree\": \"$work/app-locations.json\"},
  {\"screenshot\": \"$work/app-locations.png\"},
  {\"click\": \"appRouteRow_de\"},
  $(wait_text appSheetState 'closed'),
  {\"settle\": true},
  {\"tree\": \"$work/app-picked.json\"},
  {\"click\": \"homeAppRow_Chatter\"},
  $(wait_prop routeRemove visible true),
  {\"settle\": true},
  {\"tree\": \"$work/app-chatter.json\"},
  {\"click\": \"routeRemove\"},
  $(wait_prop confirmAccept visible true),
  {\"settle\": true},
  {\"screenshot\": \"$work/app-remove-confirm.png\"},
  {\"click\": \"confirmAccept\"},
  $(wait_text noticeMessage 'Chatter was removed from My apps'),
  $(wait_text appSheetState 'closed'),
  {\"settle\": true},
  {\"tree\": \"$work/app-removed.json\"},
  {\"screenshot\": \"$work/app-removed.png\"},
  {\"click\": \"homeAppRow_Mail\"},
  $(wait_prop routeRegion visible true),
  {\"settle\": true},
  {\"click\": \"routeRegion\"},
  $(wait_prop appRouteRow_de visible true),
  {\"settle\": true},
  {\"drag\": {\"object\": \"appRoutesGrab\", \"dy\": 120, \"ms\": 600, \"moves\": 12}},
  $(wait_text appRoutesSheet '0.78'),
  {\"settle\": true},
  {\"tree\": \"$work/app-routes-kept.json\"},
  {\"drag\": {\"object\": \"appRoutesGrab\", \"dy\": 320, \"ms\": 600, \"moves\": 12}},
  {\"settle\": true},
  {\"tree\": \"$work/app-routes-dragged.json\"}
]" || fail=1
check "$work/app-sheet.json" '
o = {x["objectName"]: x for x in objs}
assert o["routeRegion"].get("checked") is True, o["routeRegion"]
assert o["routeAuto"].get("checked") is False
assert shown("routeDirect"), "Mail may go direct"
' || fail=1
# The application's routes sheet: the region list of its own lane at 78 % of the height, the
# automatic row (picked, naming no node while disconnected), the direct row (Mail may go
# direct), then its regions.
check "$work/app-locations.json" '
rows = [o["objectName"][len("appRouteRow_"):] for o in by_y("appRouteRow_")]
assert rows[:2] == ["intelligent", "direct"] and "jp" in rows and "de" in rows, rows
assert one("appRoutesSheet")["text"] == "0.78", one("appRoutesSheet")["text"]
assert text("appRouteTitle_intelligent") == "Auto" and text("appRouteTitle_direct") == "Direct"
assert text("appRouteTitle_jp") == "Japan"
assert shown("appRouteMark_intelligent") and not shown("appRouteMark_jp") and not shown("appRouteMark_de")
' || fail=1
check "$work/app-routes-kept.json" '
assert shown("appRoutesSheet") and shown("appRouteRow_de"), "a short slow drag keeps the routes sheet"
' || fail=1
check "$work/app-routes-dragged.json" '
assert not shown("appRoutesSheet"), "a drag below 55 % closes the routes sheet"
assert shown("routeAuto"), "the app sheet under it stays"
' || fail=1
check "$work/app-picked.json" '
assert not shown("routeAuto") and not shown("appRouteRow_de"), "a location pick closes both sheets"
' || fail=1
check "$work/app-chatter.json" '
assert not shown("routeDirect"), "Chatter may not go direct"
assert not any(o.get("checked") for o in objs if o["objectName"].startswith("route")), "Chatter has no route"
' || fail=1
check "$work/app-removed.json" '
assert not shown("routeRemove"), "the sheet stays open after the removal"
rows = [o["objectName"] for o in by_y("homeAppRow_")]
assert rows == ["homeAppRow_Mail", "homeAppRow_Tube", "homeAppRow_Maps"], rows
' || fail=1
python3 - "$work/apps-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
sel = [(c.get("code"), c.get("app")) for c in calls if c["call"] == "select"]
assert sel == [("intelligent", "Mail"), ("de", "Mail")], sel
rm = [(c["app"], c["block"]) for c in calls if c["call"] == "remove_app"]
assert rm == [("Chatter", 0)], rm
# The apps list draws the icons: each address downloaded once.
icons = sorted(c["path"] for c in calls if c["call"] == "http_request" and c["name"] == "Download")
assert "/mail.png" in icons and len(icons) == len(set(icons)), icons
PY

# Connected, with Mail routed automatically over its node "Tokyo 3": the automatic row of its
# location list carries the node's name after its title.
python3 - "$scripts/sheet.json" "$work/auto-app.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
snap = d["slots"]["vpn_init"]["snapshot"]
snap["view"]["appCodes"]["Mail"] = "intelligent"
snap["view"]["appAutoCodes"] = {"Mail": "jp-1"}
snap["auto"] = {"apps": {"Mail": "x\u30FBTokyo 3"}}
snap["connect"] = {"status": 2, "connected_at": "now"}
json.dump(d, open(sys.argv[2], "w"))
PY
signed_in "$work/autoapp"
scripts="$work" drive autoapp auto-app.json "[
  $(wait_text sheetStop 'middle'),
  {\"click\": \"sheetHandle\"},
  $(wait_text sheetStop 'open'),
  {\"click\": \"laneTabApps\"},
  $(wait_prop homeAppRow_Mail visible true),
  {\"click\": \"homeAppRow_Mail\"},
  $(wait_prop routeRegion visible true),
  {\"settle\": true},
  {\"click\": \"routeRegion\"},
  $(wait_prop appRouteRow_intelligent visible true),
  {\"settle\": true},
  {\"tree\": \"$work/auto-locations.json\"},
  {\"screenshot\": \"$work/auto-locations.png\"}
]" || fail=1
check "$work/auto-locations.json" '
assert text("appRouteTitle_intelligent") == "Auto \u00b7 Tokyo 3", text("appRouteTitle_intelligent")
assert text("appRouteTitle_direct") == "Direct"
assert shown("appRouteMark_intelligent") and not shown("appRouteMark_direct")
' || fail=1

# The feedback row: the kind asked first, then its dialog; the upload (refused by the stand-in)
# shows the service client's message and leaves the dialog open.
signed_in "$work/feedback"
drive feedback sheet.json "[
  $(wait_text sheetStop 'middle'),
  {\"click\": \"sheetHandle\"},
  $(wait_text sheetStop 'open'),
  {\"click\": \"laneTabApps\"},
  $(wait_prop homeAppRow_Mail visible true),
  {\"click\": \"homeAppRow_Mail\"},
  $(wait_prop routeFeedback visible true),
  {\"settle\": true},
  {\"click\": \"routeFeedback\"},
  $(wait_prop appFeedback_speed visible true),
  {\"settle\": true},
  {\"tree\": \"$work/feedback-kinds.json\"},
  {\"screenshot\": \"$work/feedback-kinds.png\"},
  {\"click\": \"appFeedback_speed\"},
  $(wait_prop confirmAccept visible true),
  {\"settle\": true},
  {\"tree\": \"$work/feedback-confirm.json\"},
  {\"screenshot\": \"$work/feedback-confirm.png\"},
  {\"click\": \"confirmAccept\"},
  $(wait_text noticeMessage 'Could not connect, please check your network settings'),
  {\"wait_text\": {\"object\": \"confirmSheet\", \"property\": \"checked\", \"text\": \"false\", \"timeout_ms\": 20000}},
  {\"tree\": \"$work/feedback-refused.json\"},
  {\"screenshot\": \"$work/feedback-refused.png\"}
]" || fail=1
check "$work/feedback-kinds.json" '
assert text("appFeedbackFor") == "What goes wrong with Mail?", text("appFeedbackFor")
kinds = [o["objectName"] for o in by_y("appFeedback_")]
assert kinds == ["appFeedback_speed", "appFeedback_support", "appFeedback_access"], kinds
' || fail=1
check "$work/feedback-confirm.json" '
assert text("confirmTitle") == "Slow speed", text("confirmTitle")
assert text("confirmMessage") == "A report on Mail through Japan is sent, with the connection log.", text("confirmMessage")
assert text("confirmSheetIcon") == "\U0001F5E8", text("confirmSheetIcon")
# The action dialog: the title first, then its icon, then the message.
ys = [one(n)["rect"][1] for n in ("confirmTitle", "confirmSheetIcon", "confirmMessage")]
assert ys == sorted(ys) and len(set(ys)) == 3, ys
' || fail=1
# A refused upload leaves its dialog open, no longer busy, for another try.
check "$work/feedback-refused.json" '
assert shown("confirmSheet") and text("confirmTitle") == "Slow speed"
assert one("confirmSheet")["checked"] is False and one("confirmAccept")["enabled"]
' || fail=1
python3 - "$work/feedback-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if j.get("call") == "http_request" and j["name"] == "uploadFeedback"]
assert len(calls) == 1, calls
PY

# The desktop home: the mode label opens the opaque pop-up under it (400 wide at most, 6 below
# it); an application listed on the applications tab of the right pane opens its sheet as a
# dialog.
signed_in "$work/desk"
LAYOUT=desktop drive desk sheet.json "[
  $(wait_prop laneTabApps visible true),
  {\"click\": \"modeButton\"},
  $(wait_prop modeRow_global visible true),
  {\"settle\": true},
  {\"tree\": \"$work/desk-modes.json\"},
  {\"screenshot\": \"${SHEET_SHOTS:-$work}/desk-mode-popup.png\"},
  {\"click\": \"routeSummary\"},
  $(wait_text modePopupState 'closed'),
  {\"settle\": true},
  {\"click\": \"laneTabApps\"},
  $(wait_prop lanePager position 1),
  $(wait_prop homeAppRow_Mail visible true),
  {\"click\": \"homeAppRow_Mail\"},
  $(wait_prop routeAuto visible true),
  {\"settle\": true},
  {\"tree\": \"$work/desk-app.json\"},
  {\"screenshot\": \"$work/desk-app-sheet.png\"}
]" TAVO_UI_WINDOW=1200x800 || fail=1
check "$work/desk-modes.json" '
# Each mode says what it does under its title.
assert text("modeRowSubtitle_global") == "Everything you do online goes through the location you pick.", text("modeRowSubtitle_global")
assert text("modeRowSubtitle_advance") == "Fast mode speeds up overseas sites and your apps; local sites stay direct.", text("modeRowSubtitle_advance")
panel, label = one("modePopupSurface")["rect"], one("modeLabel")["rect"]
assert abs(panel[2] - 400) < 1, panel
assert abs(panel[0] - label[0]) < 1 and abs(panel[1] - (label[1] + label[3] + 6)) < 1, (panel, label)
' || fail=1
check "$work/desk-app.json" '
assert not shown("modePopupSurface"), "a click outside closes the pop-up"
o = {x["objectName"]: x for x in objs}
assert o["routeRegion"].get("checked") is True, o["routeRegion"]
' || fail=1

# The library from the open sheet's "My apps" tab, with its request line shown.
open_library="$(wait_text sheetStop 'middle'),
  {\"click\": \"sheetHandle\"},
  $(wait_text sheetStop 'open'),
  {\"click\": \"laneTabApps\"},
  $(wait_prop lanePager position 1),
  {\"click\": \"myAppsAdd\"},
  $(wait_prop libraryRequest visible true)"

# The request page from the library: a name without a match, and a send that fails.
signed_in "$work/request"
drive request sheet.json "[
  $open_library,
  {\"settle\": true},
  {\"tree\": \"$work/request-line.json\"},
  {\"screenshot\": \"$work/request-line.png\"},
  {\"click\": \"questionLink\"},
  $(wait_prop requestNameInput visible true),
  {\"key\": \"Zed\", \"object\": \"requestNameInput\"},
  $(wait_text requestLookupLine 'No matching app yet.'),
  {\"tree\": \"$work/request-nomatch.json\"},
  {\"screenshot\": \"$work/request-nomatch.png\"},
  {\"click\": \"requestSubmit\"},
  $(wait_text requestFailed 'The request could not be sent. Please try again.'),
  {\"screenshot\": \"$work/request-failed.png\"}
]" || fail=1
# Under the library, the question and then its link, the only part that opens the request.
check "$work/request-line.json" '
assert text("questionText") == "Can\x27t find your app? " and text("questionLink") == "Request it", (text("questionText"), text("questionLink"))
q, link = one("questionText")["rect"], one("questionLink")["rect"]
assert abs(q[1] - link[1]) < 1 and link[0] >= q[0] + q[2] - 1, (q, link)
# The bottom sheet carries the kit grab bar, 36 by 5, centred at its top.
grab = [o["rect"] for o in objs if o["objectName"] == "sheetGrabber"]
assert len(grab) == 1 and grab[0][2:] == [36, 5] and abs(grab[0][0] + 18 - 195) < 1, grab
# Its content lies in the keyboard-safe area; with no keyboard up the content has the whole body.
area, inner = one("sheetKeyboardArea")["rect"], one("sheetKeyboardAreaChild")["rect"]
assert area == inner and area[1] <= grab[0][1] < area[1] + area[3], (area, inner, grab)
' || fail=1
check "$work/request-nomatch.json" '
assert text("requestSubmitLabel") == "Send request", text("requestSubmitLabel")
assert not shown("requestFailed")
' || fail=1
python3 - "$work/request-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if j.get("call") == "http_request"]
sent = [c for c in calls if c["name"] == "uploadFeedback"]
assert len(sent) == 1, sent
PY

# The request page with a name already in the library: the line says so, the match shows and
# the button tells that nothing needs sending.
signed_in "$work/request-exists"
drive request-exists sheet.json "[
  $open_library,
  {\"click\": \"questionLink\"},
  $(wait_prop requestNameInput visible true),
  {\"key\": \"Mail\", \"object\": \"requestNameInput\"},
  $(wait_text requestLookupLine 'This app is already in the library.'),
  $(wait_prop requestMatch_Mail visible true),
  {\"settle\": true},
  {\"tree\": \"$work/request-exists.json\"},
  {\"screenshot\": \"$work/request-exists.png\"}
]" || fail=1
check "$work/request-exists.json" '
matches = [o["objectName"] for o in by_y("requestMatch_")]
assert matches[0] == "requestMatch_Mail", matches
assert text("requestSubmitLabel") == "Already in the library", text("requestSubmitLabel")
' || fail=1

# Each opening of the request page is a page of its own: it starts from the library's search
# text of that moment, and one closed with Escape leaves nothing behind for the next.
signed_in "$work/request-again"
drive request-again sheet.json "[
  $open_library,
  {\"key\": \"Zed\", \"object\": \"librarySearchInput\"},
  $(wait_prop libraryRequest visible true),
  {\"click\": \"questionLink\"},
  $(wait_text requestNameInput 'Zed'),
  {\"key\": \"Escape\", \"object\": \"requestNameInput\"},
  {\"wait_count\": {\"object\": \"appRequestPage\", \"count\": 0, \"timeout_ms\": 60000}},
  {\"key\": \"q\", \"object\": \"librarySearchInput\"},
  $(wait_prop libraryRequest visible true),
  {\"click\": \"questionLink\"},
  $(wait_text requestNameInput 'Zedq')
]" || fail=1

# Right-to-left text: the safe and fast tiles change sides, and the header's title keeps to
# the start (now the right) clear of the mode button.
mkdir -m 700 "$work/rtl"
printf '{"tavoapp.com.tavo.cc/token": "tok-headless", "tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "ar"}' \
  > "$work/rtl/preferences.json"
drive rtl sheet.json "[$(wait_text sheetStop 'middle'), {\"settle\": true}, {\"tree\": \"$work/rtl.json\"},
  {\"screenshot\": \"$work/sheet-rtl.png\"}]" || fail=1
check "$work/rtl.json" '
dock = one("modeDock")["rect"]
centre = lambda n: (one(n)["rect"][0] + one(n)["rect"][2] / 2 - dock[0]) / dock[2]
assert abs(centre("safeModeTile") - 0.8) < 0.01 and abs(centre("fastModeTile") - 0.2) < 0.01, (centre("safeModeTile"), centre("fastModeTile"))
# The mode label keeps to the start of the header: the right in right-to-left text.
b, w = one("modeButton")["rect"], one("modeDock")["rect"]
assert b[0] + b[2] > w[0] + w[2] / 2, ("the mode label is not at the start", b, w)
' || fail=1

for p in "$work"/*.png; do
  head -c 8 "$p" | od -An -c | grep -q 'P   N   G' || { echo "FAIL: $p is no PNG"; fail=1; }
done
if [ -n "${SHEET_SHOTS:-}" ]; then mkdir -p "$SHEET_SHOTS" && cp "$work"/*.png "$SHEET_SHOTS"/; fi
# The node panel lists the measured nodes by latency, then the others in natural name order
# ("de-2" before "de-10"): Germany with five nodes, two of them not measured.
python3 - "$scripts/sheet.json" "$work/nodes-order.json" <<'PY'
import json, sys
script = json.load(open(sys.argv[1]))
nodes = [("de-10", "10.0.0.4:443"), ("de-20", "10.0.0.9:443"), ("de-1", "10.0.0.2:443"), ("de-3", "10.0.0.1:443"),
         ("de-2", "10.0.0.8:443")]
for lane in ("global", "foreign"):
    for r in script["slots"]["vpn_init"]["snapshot"]["catalog"][lane]:
        if r["code"] == "de":
            r["nodes"] = [{"name": n, "nodes": [{"type": "h2", "addr": a}]} for n, a in nodes]
json.dump(script, open(sys.argv[2], "w"))
PY
signed_in "$work/order"
scripts="$work" drive order nodes-order.json "[
  $(wait_text sheetStop 'middle'),
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": -420, \"ms\": 200, \"moves\": 10}},
  $(wait_text sheetStop 'open'),
  $(wait_text regionTitle_de 'Germany'),
  {\"click\": \"regionDetails_de\"},
  $(wait_text nodeSheetTitle 'Germany'),
  $(wait_text nodeFigure_de-3 '35 ms'),
  $(wait_text nodeFigure_de-1 '80 ms'),
  $(wait_text nodeFigure_de-10 '450 ms'),
  $(wait_text nodeSheetRefreshLabel 'Refresh latency'),
  {\"tree\": \"$work/nodes-order-tree.json\"},
  {\"screenshot\": \"$work/node-sheet-order.png\"}
]" || fail=1
check "$work/nodes-order-tree.json" '
order = [o["objectName"][len("nodeRow_"):] for o in by_y("nodeRow_")]
assert order == ["de-3", "de-1", "de-10", "de-2", "de-20"], order
' || fail=1

# The library's bottom sheet: a slow drag of its header to about 59 % of the height snaps back
# open at 94 %, a drag to about 41 % closes it (the rule of the library's data layer, read by
# the view).
signed_in "$work/libdrag"
drive libdrag sheet.json "[
  $open_library,
  $(wait_prop appLibraryPage sizeText 0.94),
  {\"settle\": true},
  {\"tree\": \"$work/libdrag-open.json\"},
  {\"drag\": {\"object\": \"libraryGrab\", \"dy\": 300, \"ms\": 3000, \"moves\": 30}},
  $(wait_prop appLibraryPage sizeText 0.94),
  {\"wait_count\": {\"object\": \"appLibraryPage\", \"count\": 1}},
  {\"drag\": {\"object\": \"libraryGrab\", \"dy\": 450, \"ms\": 4500, \"moves\": 45}},
  {\"wait_count\": {\"object\": \"appLibraryPage\", \"count\": 0, \"timeout_ms\": 20000}},
  {\"tree\": \"$work/libdrag-closed.json\"}
]" || fail=1
check "$work/libdrag-open.json" '
page, grab = one("appLibraryPage"), one("libraryGrab")
assert abs(page["rect"][3] - 844 * 0.94) < 2, ("the library opens at 94 % of the height", page["rect"])
assert grab["rect"][1] < page["rect"][1] + 80, ("the grab area is the header", grab["rect"], page["rect"])
' || fail=1
check "$work/libdrag-closed.json" '
assert not shown("appLibraryPage") and not shown("libraryGrab"), "a drag below 47 % leaves the library open"
assert shown("myAppsAdd"), "the home is not back after the library closed"
' || fail=1

exit $fail

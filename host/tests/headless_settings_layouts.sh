#!/usr/bin/env bash
# The settings screen by layout, through tavo-host on the scripted fake core: the phone's
# settings tab lists the settings entries and its report row opens the report page (the phone's
# arrangement: the log link in the text beside the switch) whose back returns to the tab; a
# landscape tablet shows the list beside the chosen entry's page, with the tabs' dock and no
# sidebar; beside a vertical button bar the dock floats over the tab page; a desktop window of standard
# width has the compact sidebar, and a toast keeps clear of it. Every step waits for what it
# checks. SETTINGS_SHOTS=<dir> keeps the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
shots="${SETTINGS_SHOTS:-$work}"
wait_prop() { printf '{"wait_text": {"object": "%s", "property": "%s", "text": "%s", "timeout_ms": %s}}' "$1" "$2" "$3" "${4:-60000}"; }

# ---- the phone: the report row, the report page, back to the tab ----
signed_in "$work/phone"
LAYOUT=mobile ROUTE=/settings drive phone connect.json "[
  $(wait_text settingsListLabel_report 'Report a problem'),
  {\"tree\": \"$work/phone-tab.json\"}, {\"screenshot\": \"$shots/settings-phone.png\"},
  {\"click\": \"settingsListRow_report\"},
  $(wait_prop reportTopBar title 'Report a problem'), {\"settle\": true},
  {\"tree\": \"$work/phone-report.json\"}, {\"screenshot\": \"$shots/report-phone.png\"},
  {\"click\": \"backButton\"},
  $(wait_text settingsListLabel_report 'Report a problem'),
  {\"tree\": \"$work/phone-back.json\"}
]" TAVO_UI_WINDOW=390x844 || fail=1
check "$work/phone-tab.json" '
assert tree["location"] == "/settings" and tree["page"] == "SettingsTabPage", (tree["location"], tree["page"])
rows = [o["objectName"][len("settingsListRow_"):] for o in by_y("settingsListRow_")]
assert rows == ["home_preferences", "help_center", "report", "about_us"], rows
' || fail=1
check "$work/phone-report.json" '
assert tree["location"] == "/report", tree["location"]
assert text("reportViewLogsLink") == "View logs", text("reportViewLogsLink")
row, switch = one("reportLogsRow")["rect"], one("reportWithLog")["rect"]
assert row[1] <= switch[1] and switch[1] + switch[3] <= row[1] + row[3] + 1, (row, switch)
assert not shown("reportViewLogs")  # the desktop row
' || fail=1
check "$work/phone-back.json" 'assert tree["location"] == "/settings", tree["location"]' || fail=1

# ---- the phone with a vertical button bar at its left edge (60 wide): the dock floats over the
# tab page, 54 wide and centred on the bar (its left edge at 30 - 27), 12 above the bottom; it is
# the plain vertical bar, its items one above the other, 52 each (plus 8) ----
signed_in "$work/bar"
geometry='{"host_call": {"method": "window.geometryChanged", "args": {"verticalBarEdge": "left", "occlusions": []}}}'
HOST_ARGS="--view-padding 60,0,0,0" LAYOUT=mobile ROUTE=/settings drive bar connect.json "[
  $(wait_text settingsListLabel_report 'Report a problem'), $geometry,
  {\"wait_text\": {\"object\": \"glassDockBar\", \"property\": \"x\", \"text\": \"3\", \"timeout_ms\": 30000}},
  {\"tree\": \"$work/bar.json\"}, {\"screenshot\": \"$shots/settings-phone-bar.png\"},
  {\"click\": \"plainTabItem-home\"}, {\"settle\": true}, {\"tree\": \"$work/bar-home.json\"}
]" TAVO_UI_WINDOW=390x844 || fail=1
check "$work/bar.json" '
dock, page = one("glassDockBar")["rect"], one("pageLoader")["rect"]
assert dock[0] == 3 and dock[2] == 54 and dock[3] == 3 * 52 + 8 and dock[1] + dock[3] == 844 - 12, dock
assert shown("plainTabBar") and not shown("dockLabel") and not shown("dockIcon")
items = [one("plainTabItem-" + n)["rect"] for n in ("home", "invites", "settings")]
assert all(r[0] == 3 and r[2] == 54 and r[3] == 52 for r in items), items
assert items[0][1] == dock[1] + 4 and items[1][1] == items[0][1] + 52 and items[2][1] == items[1][1] + 52, items
icons = by_y("plainTabIcon")
assert len(icons) == 3 and all(i["rect"][0] >= 3 and i["rect"][0] + i["rect"][2] <= 57 for i in icons), icons
assert page[1] + page[3] == 844, page  # the page runs under the floating dock
' || fail=1
check "$work/bar-home.json" 'assert tree["location"] == "/home", tree["location"]' || fail=1

# ---- a landscape tablet: the list beside the chosen entry, no navigation ----
signed_in "$work/tablet"
LAYOUT=mobile ROUTE=/settings drive tablet connect.json "[
  $(wait_text settingsListLabel_report 'Report a problem'),
  {\"tree\": \"$work/tablet-default.json\"},
  {\"click\": \"settingsListRow_report\"},
  $(wait_prop reportTopBar title 'Report a problem'), {\"settle\": true},
  {\"tree\": \"$work/tablet-report.json\"}, {\"screenshot\": \"$shots/settings-tablet-report.png\"}
]" TAVO_UI_WINDOW=1280x800 || fail=1
check "$work/tablet-default.json" '
assert one("settingsSplitDivider")
assert one("settingsTopBar")  # the settings page in the right-hand pane
# The mobile layout keeps its tabs at every width: the dock (360 wide beyond the phone), no sidebar.
assert not shown("desktopSidebar")
assert one("glassDockBar")["rect"][2] == 360, one("glassDockBar")["rect"]
' || fail=1
check "$work/tablet-report.json" '
assert tree["location"] == "/settings", tree["location"]
lst, detail = one("settingsSplitList")["rect"], one("settingsSplitDetail")["rect"]
assert lst[2] == 400 and detail[0] >= lst[0] + 400, (lst, detail)
bar = one("reportTopBar")["rect"]
assert bar[0] >= detail[0], (bar, detail)
assert not any(o["objectName"] == "backButton" for o in objs if o.get("rect", [0])[0] >= detail[0]), "a back button in the pane"
' || fail=1

# ---- a desktop window of standard width: the compact sidebar; the toast beside it ----
signed_in "$work/desk"
LAYOUT=desktop ROUTE=/report drive desk connect.json "[
  $(wait_text reportTitle 'Report a problem'),
  {\"key\": \"The page froze\", \"object\": \"reportDescription\"},
  {\"click\": \"reportSend\"},
  {\"wait_count\": {\"object\": \"toastCard\", \"count\": 1, \"timeout_ms\": 60000}}, {\"settle\": true},
  {\"tree\": \"$work/desk.json\"}, {\"screenshot\": \"$shots/report-desktop-900.png\"}
]" TAVO_UI_WINDOW=900x720 || fail=1
check "$work/desk.json" '
side, toast = one("desktopSidebar")["rect"], one("toastCard")["rect"]
assert side[2] == 82, side
assert toast[0] >= side[0] + side[2], (side, toast)
' || fail=1
signed_in "$work/wide"
LAYOUT=desktop ROUTE=/settings drive wide connect.json "[
  $(wait_text settingsListLabel_report 'Report a problem'), {\"tree\": \"$work/wide.json\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/wide.json" 'assert one("desktopSidebar")["rect"][2] == 230, one("desktopSidebar")["rect"]' || fail=1

exit $fail

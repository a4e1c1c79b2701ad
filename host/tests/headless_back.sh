#!/usr/bin/env bash
# The way back from a page on the desktop (1120x720), through tavo-host on the scripted fake core:
# the back button of a page header answers a click on its upper part too, which lies under the
# window's 44-high title bar, and Return once it has the focus; Escape runs the header's back
# action, but not while a sheet is open over the page (Escape closes the sheet); the preferences
# page opened without a page to return to goes back to the settings tab; the settings tab, a
# root of the tabs, has no back button, and a press on the title bar away from the page's
# controls still reaches the bar; an unknown location leaves for the home on Escape and, on the
# phone, by its back button.
set -u
source "$(dirname "$0")/headless_lib.sh"
shots="${BACK_SHOTS:-$work}"
wait_prop() { printf '{"wait_text": {"object": "%s", "property": "%s", "text": "%s", "timeout_ms": %s}}' "$1" "$2" "$3" "${4:-60000}"; }
at_location() { check "$1" "assert tree[\"location\"] == \"$2\", (tree[\"location\"], tree[\"page\"])" || { echo "FAIL: $3"; fail=1; }; }

# The settings tab, its preferences row, and back by a click 5 px into the back button: 20 px
# from the window's top, inside the title bar.
signed_in "$work/click"
ROUTE=/settings drive click connect.json "[
  $(wait_text settingsListLabel_home_preferences Preferences),
  {\"tree\": \"$work/click-tab.json\"}, {\"screenshot\": \"$shots/back-settings-tab.png\"},
  {\"click\": \"settingsListRow_home_preferences\"},
  $(wait_prop settingsTopBar title Preferences),
  {\"tree\": \"$work/click-prefs.json\"},
  {\"click\": \"backButton\", \"at\": [22, 5]},
  $(wait_text settingsListLabel_home_preferences Preferences),
  {\"tree\": \"$work/click-back.json\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/click-tab.json" '
assert tree["page"] == "SettingsTabPage", tree["page"]
assert not shown("backButton"), "the settings tab shows a back button"
# Where no control of the page lies under it, the title bar still takes the press (it drags the
# window): a press at its centre reaches its drag area.
drag = [c for c in tree["controls"] if c["name"] == "titleBarDragArea"]
assert drag and drag[0]["reached"], ("the title bar no longer takes a press where the page has no control", drag)
' || fail=1
check "$work/click-prefs.json" '
b, bar = one("backButton")["rect"], one("desktopTitleBar")["rect"]
assert b[1] + 5 < bar[1] + bar[3], ("the click did not land under the title bar", b, bar)
' || fail=1
at_location "$work/click-back.json" /settings "a click on the back button's upper part under the title bar did not go back"

# Escape on the preferences page opened directly; first with the block list sheet open.
signed_in "$work/escape"
ROUTE=/setting drive escape connect.json "[
  $(wait_prop settingsTopBar title Preferences),
  {\"click\": \"blockListRow\"}, $(wait_prop blockListHeader visible true), {\"sleep_ms\": 500},
  {\"key\": \"Escape\"}, {\"wait_count\": {\"object\": \"blockListHeader\", \"count\": 0, \"timeout_ms\": 20000}},
  {\"tree\": \"$work/escape-sheet.json\"},
  {\"key\": \"Escape\"},
  $(wait_text settingsListLabel_home_preferences Preferences),
  {\"tree\": \"$work/escape-back.json\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
at_location "$work/escape-sheet.json" /setting "Escape closing the sheet also left the page"
at_location "$work/escape-back.json" /settings "Escape on the preferences page did not return to the settings tab"

# The back button from the keyboard: focused (as Tab reaches it), Return presses it.
signed_in "$work/keys"
ROUTE=/setting drive keys connect.json "[
  $(wait_prop settingsTopBar title Preferences),
  {\"key\": \"Return\", \"object\": \"backButton\"},
  $(wait_text settingsListLabel_home_preferences Preferences),
  {\"tree\": \"$work/keys-back.json\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
at_location "$work/keys-back.json" /settings "Return on the focused back button did not go back"

# An unknown location: Escape leaves it for the home.
signed_in "$work/unknown"
ROUTE=/no_such_page drive unknown connect.json "[
  $(wait_prop pageTitle visible true), {\"tree\": \"$work/unknown-page.json\"},
  {\"key\": \"Escape\"}, $(wait_prop connectButton visible true),
  {\"tree\": \"$work/unknown-back.json\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/unknown-page.json" 'assert tree["page"] == "RouterErrorView", tree["page"]' || fail=1
at_location "$work/unknown-back.json" /home "Escape on an unknown location did not lead home"

# On the phone, with neither keyboard nor sidebar, the unknown location's header leads home.
signed_in "$work/unknown-phone"
LAYOUT=mobile ROUTE=/no_such_page drive unknown-phone connect.json "[
  $(wait_prop pageTitle visible true), {\"screenshot\": \"$shots/back-unknown-phone.png\"},
  {\"click\": \"backButton\"}, $(wait_prop powerSwitch visible true),
  {\"tree\": \"$work/unknown-phone-back.json\"}
]" TAVO_UI_WINDOW=390x844 || fail=1
at_location "$work/unknown-phone-back.json" /home "the back button of an unknown location on the phone did not lead home"
exit $fail

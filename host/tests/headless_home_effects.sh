#!/usr/bin/env bash
# The home's moving parts as a person sees them, through tavo-host on the scripted fake core:
# on the phone the notice banner and the live traffic card fade out and rise by 60 as the
# sheet opens over them, and stand whole again when it settles back; on the desktop the route
# hint above the overseas regions shrinks away as the list scrolls down and shows whole again
# at the top; on the phone the overseas lane's panel header and its close control send the
# raised sheet back to its rest; the glass mode label names the mode with its icon and chevron; on a
# landscape tablet the right pane holds the fast mode's regions and applications tabs and the cards'
# top edge fades once they scroll under the mode header; on TV the pages
# beside the home (settings, my apps, the report) are laid out 960 wide and scaled to the screen.
#   headless_home_effects.sh HOST APP CORE SCRIPTS [SHOTS_DIR]
set -u
source "$(dirname "$0")/headless_lib.sh"
shots="${5:-$work}"
mkdir -p "$shots"
wait_prop() { printf '{"wait_text": {"object": "%s", "property": "%s", "text": "%s", "timeout_ms": %s}}' "$1" "$2" "$3" "${4:-60000}"; }

# The regions and applications of the sheet script with the service's notice.
python3 - "$scripts/sheet.json" "$scripts/home_notice.json" > "$work/notice.json" <<'PY'
import json, sys
base = json.load(open(sys.argv[1]))
base["http"]["getAppConfig"] = json.load(open(sys.argv[2]))["http"]["getAppConfig"]
print(json.dumps(base))
PY
# The same with a dozen more overseas regions, so that the list stays scrolled past the hint's
# height once a drag lets go.
python3 - "$work/notice.json" > "$work/long.json" <<'PY'
import json, sys
base = json.load(open(sys.argv[1]))
catalog = base["slots"]["vpn_init"]["snapshot"]["catalog"]
for i, (code, name) in enumerate([("nl", "Netherlands"), ("be", "Belgium"), ("ch", "Switzerland"), ("es", "Spain"),
                                  ("pt", "Portugal"), ("pl", "Poland"), ("cz", "Czechia"), ("dk", "Denmark"),
                                  ("fi", "Finland"), ("no", "Norway"), ("ie", "Ireland"), ("gr", "Greece")]):
    catalog["foreign"].append({"code": code, "name": name, "transName": name,
                               "nodes": [{"name": code + "-1", "nodes": [{"type": "h2", "addr": "10.0.1.%d:443" % (i + 1)}]}]})
print(json.dumps(base))
PY
src="$scripts"; scripts="$work"

# ---- the phone: the cards pushed away by the opening sheet ----
signed_in "$work/phone"
LAYOUT=mobile drive phone notice.json "[
  $(wait_text sheetStop middle),
  $(wait_prop noticeBanner visible true 30000),
  {\"sleep_ms\": 600},
  {\"tree\": \"$work/phone-rest.json\"},
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": -420, \"ms\": 200, \"moves\": 10}},
  $(wait_text sheetStop open),
  $(wait_prop noticeBanner opacity 0),
  $(wait_prop liveTrafficCard opacity 0),
  {\"tree\": \"$work/phone-open.json\"},
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": 300, \"ms\": 200, \"moves\": 10}},
  $(wait_prop noticeBanner opacity 1),
  $(wait_prop liveTrafficCard opacity 1),
  {\"sleep_ms\": 300},
  {\"tree\": \"$work/phone-back.json\"},
  {\"screenshot\": \"$shots/effects-phone-back.png\"}
]" TAVO_UI_WINDOW=390x844 || fail=1
[ "$fail" = 0 ] && python3 - "$work/phone-rest.json" "$work/phone-open.json" "$work/phone-back.json" <<'PY' || fail=1
import json, sys
def rect(path, name):
    return [o for o in json.load(open(path))["objects"] if o["objectName"] == name][0]["rect"]
for name in ("noticeBanner", "liveTrafficCard"):
    rest, pushed, back = (rect(p, name) for p in sys.argv[1:4])
    assert abs(pushed[1] - (rest[1] - 60)) < 1, (name, "not raised by 60 under the open sheet", rest, pushed)
    assert abs(back[1] - rest[1]) < 1, (name, "not back in place", rest, back)
PY

# ---- the phone: the overseas lane's panel header and close control lower the raised sheet ----
signed_in "$work/lane"
LAYOUT=mobile drive lane notice.json "[
  $(wait_text sheetStop middle),
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": -420, \"ms\": 200, \"moves\": 10}},
  $(wait_text sheetStop open),
  $(wait_prop laneClose visible true),
  {\"sleep_ms\": 400},
  {\"tree\": \"$work/lane-open.json\"},
  {\"screenshot\": \"$shots/effects-lane-header.png\"},
  {\"click\": \"laneClose\"},
  $(wait_text sheetStop middle),
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": -420, \"ms\": 200, \"moves\": 10}},
  $(wait_text sheetStop open),
  $(wait_prop laneHeaderBack visible true),
  {\"sleep_ms\": 400},
  {\"click\": \"laneHeaderBack\"},
  $(wait_text sheetStop middle)
]" TAVO_UI_WINDOW=390x844 || fail=1
[ "$fail" = 0 ] && check "$work/lane-open.json" '
head, close, hint = one("laneHeaderRow")["rect"], one("laneClose")["rect"], one("internationalHint")["rect"]
assert close[2] == 36 and close[3] == 36, close
assert abs(close[0] + close[2] - (head[0] + head[2])) < 1 and head[1] + head[3] + 20 <= hint[1] + 0.5, (head, close, hint)
picture("home/back.png")
' || fail=1

# ---- the desktop: the route hint shrinks with the overseas list's scroll ----
signed_in "$work/desk"
# The list dragged down until the route hint is gone (the tree NAME read there), then back up
# until the hint is whole again.
hint_scroll() { # name hint
  local h="$2"
  printf '%s' "{\"drag\": {\"object\": \"regionList\", \"dy\": -240, \"ms\": 400, \"moves\": 12}},
  $(wait_prop "$h" factor 0), {\"settle\": true}, $(wait_prop "$h" factor 0),
  {\"tree\": \"$work/$1.json\"},
  {\"drag\": {\"object\": \"regionList\", \"dy\": 600, \"ms\": 400, \"moves\": 12}},
  $(wait_prop "$h" factor 1)"
}
LAYOUT=desktop drive desk long.json "[
  $(wait_prop regionRow_de visible true),
  $(wait_prop internationalHint factor 1),
  {\"sleep_ms\": 300},
  {\"tree\": \"$work/desk-top.json\"},
  {\"screenshot\": \"$shots/effects-desktop.png\"},
  $(hint_scroll desk-down internationalHint),
  {\"sleep_ms\": 300},
  {\"tree\": \"$work/desk-back.json\"}
]" TAVO_UI_WINDOW=1120x600 || fail=1
[ "$fail" = 0 ] && check "$work/desk-top.json" '
hint, text_ = one("internationalHint")["rect"], one("routeHintText")["rect"]
assert text("internationalHint").startswith("Overseas sites"), text("internationalHint")
assert abs(hint[3] - (text_[3] + 12)) < 1, ("the hint is not its text plus 12", hint, text_)
assert text("modeLabel") == "Fast" and shown("modeLabelBolt") and shown("modeLabelChevron")
pill = one("modeButton")["rect"]
assert pill[3] == 40 and one("modeLabel")["rect"][3] == 44, pill
# The header row stands 14 under the title bar (44) that covers the top of the page.
assert abs(one("modeLabel")["rect"][1] - (44 + 14)) < 1, one("modeLabel")["rect"]
# The live traffic card, adaptive: the title over the rate in the left column, the chart
# beside them over the row'"'"'s full height, at least 120 wide after a gap of 12.
t, r, c, row = (one(n)["rect"] for n in ("liveTrafficTitle", "downRate", "trafficChart", "liveTrafficRow"))
assert abs(t[0] - r[0]) < 1 and row[1] - 0.5 <= t[1] < r[1], ("the title is not over the rate", t, r)
assert c[0] >= r[0] + r[2] + 12 - 0.5 and c[2] >= 120 and abs(c[1] - row[1]) < 1 and abs(c[3] - row[3]) < 1, (c, row)
' || fail=1
[ "$fail" = 0 ] && check "$work/desk-down.json" 'assert not shown("routeHintText") or one("internationalHint")["rect"][3] < 1, one("internationalHint")["rect"]' || fail=1
[ "$fail" = 0 ] && check "$work/desk-back.json" '
import json
top = [o for o in json.load(open("'"$work/desk-top.json"'"))["objects"] if o["objectName"] == "internationalHint"][0]["rect"]
assert abs(one("internationalHint")["rect"][3] - top[3]) < 1, ("the hint is not whole again at the top", top, one("internationalHint")["rect"])
' || fail=1

# ---- a landscape tablet: the right pane holds the fast mode's two pages with their tabs; the
# route hint over the overseas list shrinks with its scroll too, the applications tab shows the
# user's applications, and the search shortcut from there goes back to the regions' field ----
signed_in "$work/land"
LAYOUT=mobile drive land long.json "[
  $(wait_prop regionRow_jp visible true),
  $(wait_prop internationalHint factor 1),
  {\"settle\": true},
  {\"tree\": \"$work/land-top.json\"},
  {\"screenshot\": \"$shots/effects-landscape.png\"},
  $(hint_scroll land-down internationalHint),
  {\"click\": \"laneTabApps\"},
  $(wait_prop lanePager position 1),
  $(wait_prop homeAppRow_Maps visible true),
  {\"settle\": true},
  {\"tree\": \"$work/land-apps.json\"},
  {\"screenshot\": \"$shots/effects-landscape-apps.png\"},
  {\"key\": \"K\", \"modifiers\": \"Ctrl\"},
  $(wait_prop lanePager position 0),
  $(wait_prop regionSearchInput activeFocus true)
]" TAVO_UI_WINDOW=1180x820 || fail=1
[ "$fail" = 0 ] && check "$work/land-top.json" '
hint, text_, pane = one("internationalHint")["rect"], one("routeHintText")["rect"], one("landscapeRightPane")["rect"]
assert text("internationalHint").startswith("Overseas sites"), text("internationalHint")
assert abs(hint[3] - (text_[3] + 12)) < 1 and pane[0] <= hint[0] and hint[0] + hint[2] <= pane[0] + pane[2], (hint, text_, pane)
assert hint[1] + hint[3] <= one("regionSearch")["rect"][1] + 0.5, ("the hint is not over the list", hint)
# Both features on: the tabs stand right under the status row (no empty title band), inside the
# pane, and the lane panel has no header of its own there.
tabs, row = one("laneTabs")["rect"], one("compactStatusRow")["rect"]
assert not shown("locationTitle") and 0 <= tabs[1] - (row[1] + row[3]) <= 8, ("a band between the status row and the tabs", row, tabs)
assert pane[0] < tabs[0] and tabs[0] + tabs[2] < pane[0] + pane[2] and tabs[1] + tabs[3] <= hint[1], (pane, tabs, hint)
assert not shown("laneHeaderRow") and not shown("laneClose")
' || fail=1
[ "$fail" = 0 ] && check "$work/land-down.json" 'assert not shown("routeHintText") or one("internationalHint")["rect"][3] < 1, one("internationalHint")["rect"]' || fail=1
[ "$fail" = 0 ] && check "$work/land-apps.json" '
pane, tabs, row = one("landscapeRightPane")["rect"], one("laneTabs")["rect"], one("homeAppRow_Maps")["rect"]
assert text("lanePagerState").startswith("page 1 active 1"), text("lanePagerState")
assert shown("homeSkeinsList") and shown("myAppsTitle"), "no applications page in the right pane"
assert pane[0] <= row[0] and row[0] + row[2] <= pane[0] + pane[2] and tabs[1] + tabs[3] <= row[1] <= pane[1] + pane[3], (pane, tabs, row)
' || fail=1

# ---- right to left (Arabic): the pager runs from the right, the regions tab and page on the
# right and the applications on the left, the tab thumb under the page shown ----
mkdir -p -m 700 "$work/land-ar"
printf '{"tavoapp.com.tavo.cc/token": "tok-headless", "tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "ar"}' > "$work/land-ar/preferences.json"
LAYOUT=mobile drive land-ar notice.json "[
  $(wait_prop regionRow_jp visible true),
  {\"settle\": true},
  {\"tree\": \"$work/land-ar-regions.json\"},
  {\"screenshot\": \"$shots/effects-landscape-ar.png\"},
  {\"click\": \"laneTabApps\"},
  $(wait_prop lanePager position 1),
  $(wait_prop homeAppRow_Maps visible true),
  {\"settle\": true},
  {\"tree\": \"$work/land-ar-apps.json\"},
  {\"screenshot\": \"$shots/effects-landscape-ar-apps.png\"}
]" TAVO_UI_WINDOW=1180x820 || fail=1
pager_sides='
pane, tabs, thumb = one("landscapeRightPane")["rect"], one("laneTabs")["rect"], one("laneTabThumb")["rect"]
regions_tab, apps_tab = one("laneTabRegions")["rect"], one("laneTabApps")["rect"]
assert regions_tab[0] > apps_tab[0], ("the regions tab is not on the right", regions_tab, apps_tab)
inside = lambda r: pane[0] - 0.5 <= r[0] and r[0] + r[2] <= pane[0] + pane[2] + 0.5
'
[ "$fail" = 0 ] && check "$work/land-ar-regions.json" "$pager_sides"'
assert abs(thumb[0] - regions_tab[0]) < 1, ("the thumb is not under the regions tab", thumb, regions_tab)
assert inside(one("regionRow_jp")["rect"]), ("the regions page is not the one shown", one("regionRow_jp")["rect"], pane)
' || fail=1
[ "$fail" = 0 ] && check "$work/land-ar-apps.json" "$pager_sides"'
assert abs(thumb[0] - apps_tab[0]) < 1, ("the thumb is not under the applications tab", thumb, apps_tab)
assert inside(one("homeAppRow_Maps")["rect"]), ("the applications page is not the one shown", one("homeAppRow_Maps")["rect"], pane)
' || fail=1

# ---- a short landscape window: the cards scroll under the mode header, their top edge fading ----
signed_in "$work/land-cards"
LAYOUT=mobile drive land-cards notice.json "[
  $(wait_prop liveTrafficCard visible true),
  {\"settle\": true},
  $(wait_prop homeCardsArea startFade 0),
  {\"tree\": \"$work/land-cards-top.json\"},
  {\"drag\": {\"object\": \"homeCards\", \"dy\": -120, \"ms\": 400, \"moves\": 12}},
  $(wait_prop homeCardsArea startFade 52),
  {\"settle\": true},
  {\"tree\": \"$work/land-cards-down.json\"},
  {\"screenshot\": \"$shots/effects-landscape-cards.png\"}
]" TAVO_UI_WINDOW=1180x340 || fail=1
[ "$fail" = 0 ] && check "$work/land-cards-down.json" '
area, pane = one("homeCardsArea")["rect"], one("landscapeLeftPane")["rect"]
assert abs(area[1] - (pane[1] + 52)) < 1 and area[0] >= pane[0] and area[0] + area[2] <= pane[0] + pane[2], (area, pane)
fades = [o["rect"] for o in objs if o["objectName"] == "edgeFadeStart"]
assert any(abs(f[0] - area[0]) < 1 and abs(f[1] - area[1]) < 1 and abs(f[2] - area[2]) < 1 and f[3] > 0 for f in fades), ("no fade over the cards top", fades, area)
' || fail=1

# ---- TV: every page is laid out 960 wide and scaled to the screen ----
for route in /setting /tv_apps /report; do
  name="tv$(echo "$route" | tr '/' '-')"
  signed_in "$work/$name"
  LAYOUT=tv ROUTE="$route" drive "$name" notice.json "[
    $(wait_prop tvDesignBox visible true),
    {\"sleep_ms\": 1500},
    {\"tree\": \"$work/$name.json\"},
    {\"screenshot\": \"$shots/effects-$name.png\"}
  ]" TAVO_UI_WINDOW=1920x1080 || { fail=1; continue; }
  check "$work/$name.json" '
box = one("tvDesignBox")["rect"]
assert abs(box[0]) < 1 and abs(box[2] - 1920) < 1 and abs(box[3] - 1080) < 1, ("the TV page is not scaled to the screen", box)
' || fail=1
done
exit $fail

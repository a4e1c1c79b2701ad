#!/usr/bin/env bash
# The home on every layout, as a person sees it: desktop 1120x720, desktop 890x720 with the sidebar
# hidden, 720x720 and 1040x720 (the regions, and the four applications on the right pane's
# applications tab), a narrow desktop window (719x720, the sheet
# layout), the phone (390x844) and the TV (1920x1080); with the notice and the invite card shown
# and without them, disconnected and connected. On each: no two controls overlap and every
# control lies inside the window (a control inside a scrolled list counts where the list shows
# it); the narrow window offers the regions.
#   headless_home_layouts.sh HOST APP CORE SCRIPTS [SHOTS_DIR]
set -u
source "$(dirname "$0")/headless_lib.sh"
shots="${5:-$work}"
mkdir -p "$shots"
src="$scripts"; scripts="$work"

# The fake core: the regions and four applications of the sheet script, the service's notice
# and invitation information; connected when asked.
compose() {
  python3 - "$src/sheet.json" "$src/home_notice.json" "$src/home_invite.json" "$1" "$2" <<'PY'
import json, sys
base = json.load(open(sys.argv[1]))
notice = json.load(open(sys.argv[2]))["http"]["getAppConfig"]
invite = json.load(open(sys.argv[3]))["http"]["inviteInfo"]
cards, connected = sys.argv[4] == "cards", sys.argv[5] == "connected"
if cards:
    base["http"]["getAppConfig"] = notice
    base["http"]["inviteInfo"] = invite
if connected:
    base["slots"]["vpn_init"]["snapshot"]["connect"] = {"status": 2, "connectedAt": 0}
print(json.dumps(base))
PY
}
# A signed-in state; with the cards the invitation window is open (30 hours left).
state() {
  local dir="$1" cards="$2" extra="${3:-}"
  mkdir -p -m 700 "$dir"
  [ "$cards" = cards ] && extra="$extra"$(printf ', "tavoapp.com.tavo.cc/userId": 42, "tavoapp.com.tavo.cc/inviteDeadline": %s, "tavoapp.com.tavo.cc/invited": false' $(( $(date +%s) + 30 * 3600 )))
  printf '{"tavoapp.com.tavo.cc/token": "tok-headless"%s}' "$extra" > "$dir/preferences.json"
}

# The controls of the home: named items a person taps, each with the list that clips it (a
# control scrolled out of its list is not shown). Controls outside the home sheet must not run
# under it.
layout_check() {
  check "$1" '
import re
w, h = [int(v) for v in "'"$2"'".split("x")]
groups = [
    (r"regionRow_.*|regionSearchInput", "regionList lanePages"),
    (r"quickItem_.*", "quickCarousel"),
    (r"noticeBanner|homeInviteAccept|homeInviteDecline|liveTrafficCardArea", "homeCards"),
    (r"tvQuick_.*", "tvHomeContent tvQuickScroll"),
    (r"tvHomeApp.*", "tvHomeContent tvAppScroll"),
    (r"tvConnectCard", "tvHomeContent"),
    (r"tvRegionCard_.*", "tvRegionGrid"),
    (r"homeAppRow_.*|myAppsManage|myAppsAdd", "homeSkeinsList lanePages sheetBody"),
    (r"connectButton|routeChip|modeButton|powerSwitch|modeTileTapArea|sheetHandle|laneTabRegions|laneTabApps|dockItem-.*|sidebarRow|sidebarAccount|tvTop.*|tvFilter.*", None),
]
in_sheet = re.compile(r"^(quickItem_.*|regionRow_.*|regionSearchInput|homeAppRow_.*|myAppsManage|myAppsAdd|sheetHandle|laneTabRegions|laneTabApps)$")
def inter(a, b):
    x0, y0 = max(a[0], b[0]), max(a[1], b[1])
    x1, y1 = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    return [x0, y0, x1 - x0, y1 - y0] if x1 - x0 > 0.5 and y1 - y0 > 0.5 else None
found = []
for o in objs:
    if "rect" not in o: continue
    name, r = o["objectName"], o["rect"]
    if not o.get("enabled", True) or r[2] <= 1 or r[3] <= 1: continue
    for pattern, clip in groups:
        if not re.fullmatch(pattern, name): continue
        for c in (clip or "").split():
            if r and shown(c): r = inter(r, one(c)["rect"])
        if r: found.append((name, r))
        break
# On the desktop two panes the applications are the right pane'"'"'s: none lies in the left pane.
if shown("rightPane"):
    pane = one("rightPane")["rect"]
    for n, r in found:
        if re.fullmatch(r"homeAppRow_.*|myAppsManage|myAppsAdd", n):
            assert pane[0] - 0.5 <= r[0] and r[0] + r[2] <= pane[0] + pane[2] + 0.5, (n, r, "outside the right pane", pane)
names = sorted(n for n, _ in found)
for must in '"$3"':
    assert any(re.fullmatch(must, n) for n in names), (must, "not shown", names)
for n, r in found:
    assert r[0] >= -0.5 and r[1] >= -0.5 and r[0] + r[2] <= w + 0.5 and r[1] + r[3] <= h + 0.5, (n, r, "outside the window")
for i in range(len(found)):
    for j in range(i + 1, len(found)):
        (a, ra), (b, rb) = found[i], found[j]
        assert not inter(ra, rb), (a, ra, "overlaps", b, rb)
if shown("homeSheet"):
    sheet = one("homeSheet")["rect"]
    for n, r in found:
        if not in_sheet.match(n) and not n.startswith("dockItem-"):
            assert not inter(r, sheet), (n, r, "under the home sheet", sheet)
' || { echo "FAIL: $1"; return 1; }
}

settle() { printf '{"settle": true}, %s' "$(wait_text "$1" "$2" 30000)"; }

run() {  # NAME LAYOUT WINDOW CARDS CONNECTED PREFS MUST
  local name="$1" layout="$2" window="$3" cards="$4" conn="$5" prefs="$6" must="$7"
  # ONLY=<pattern> runs the matching cases alone (while looking at one layout).
  [ -z "${ONLY:-}" ] || [[ "$name" == $ONLY ]] || return 0
  compose "$cards" "$conn" > "$work/$name.json"
  state "$work/$name" "$cards" "$prefs"
  local wait_status
  case "$layout" in
    tv) wait_status=$(printf '{"wait_text": {"object": "%s", "property": "visible", "text": "true", "timeout_ms": 60000}}' "${TV_READY:-tvConnectCard}") ;;
    *) wait_status=$(printf '{"wait_text": {"object": "connectButton", "property": "visible", "text": "true", "timeout_ms": 60000}}') ;;
  esac
  [ "$layout" = mobile ] || [ "${window%%x*}" -lt 720 ] && wait_status=$(printf '{"wait_text": {"object": "sheetStop", "text": "middle", "timeout_ms": 60000}}')
  if [ "$cards" = cards ] && [ "$layout" != tv ]; then
    wait_status="$wait_status, {\"wait_text\": {\"object\": \"homeInviteAccept\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 30000}}, {\"wait_text\": {\"object\": \"noticeBanner\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 30000}}"
  fi
  local mode=desktop
  [ "$layout" = desktop ] || mode="$layout"
  LAYOUT="$mode" ROUTE="${ROUTE:-/home}" drive "$name" "$name.json" "[
    $wait_status, {\"settle\": true}, ${EXTRA_STEPS:-}
    {\"tree\": \"$work/$name-tree.json\"}, {\"screenshot\": \"$shots/home-$name.png\"}
  ]" TAVO_UI_WINDOW="$window" || return 1
  layout_check "$work/$name-tree.json" "$window" "$must"
}

sidebar_hidden=', "tavoapp.com.tavo.cc/desktopSidebarHidden": true'
apps_tab='{"click": "laneTabApps"}, {"wait_text": {"object": "lanePager", "property": "position", "text": "1", "timeout_ms": 30000}}, {"settle": true},'
apps_must='["connectButton", "routeChip", "laneTabRegions", "laneTabApps", "myAppsAdd", "homeAppRow_Mail", "homeAppRow_Maps"]'
first_played=', "tavoapp.com.tavo.cc/needHomeFirstAnimation": false'
for cards in cards plain; do
  for conn in off connected; do
    run "desktop-$cards-$conn" desktop 1120x720 $cards $conn "" '["connectButton", "routeChip", "regionRow_jp"]' || fail=1
    run "desktop-open-$cards-$conn" desktop 890x720 $cards $conn "$sidebar_hidden" '["connectButton", "routeChip", "regionRow_jp"]' || fail=1
    # The fast mode's applications tab of the right pane, with the four applications.
    EXTRA_STEPS="$apps_tab" run "desktop-apps-$cards-$conn" desktop 1120x720 $cards $conn "" "$apps_must" || fail=1
    EXTRA_STEPS="$apps_tab" run "desktop-open-apps-$cards-$conn" desktop 890x720 $cards $conn "$sidebar_hidden" "$apps_must" || fail=1
    EXTRA_STEPS="$apps_tab" run "desktop720-apps-$cards-$conn" desktop 720x720 $cards $conn "" "$apps_must" || fail=1
    EXTRA_STEPS="$apps_tab" run "desktop1040-apps-$cards-$conn" desktop 1040x720 $cards $conn "" "$apps_must" || fail=1
    run "narrow-$cards-$conn" desktop 719x720 $cards $conn "$first_played" '["powerSwitch", "quickItem_.*", "sheetHandle", "dockItem-home"]' || fail=1
    run "narrow700-$cards-$conn" desktop 700x720 $cards $conn "$first_played" '["powerSwitch", "quickItem_.*", "sheetHandle", "dockItem-home"]' || fail=1
    run "phone-$cards-$conn" mobile 390x844 $cards $conn "" '["powerSwitch", "quickItem_.*", "sheetHandle", "dockItem-home"]' || fail=1
  done
done
# Above the sheet's middle stop a short window (720 high) has room for the live traffic card
# whole: no part of it runs behind the mode dock.
for name in narrow-plain-off narrow-plain-connected narrow700-plain-off narrow700-plain-connected phone-plain-connected; do
  [ ! -f "$work/$name-tree.json" ] || check "$work/$name-tree.json" '
card, area, dock = one("liveTrafficCardArea")["rect"], one("homeCards")["rect"], one("modeDock")["rect"]
assert card[1] >= area[1] - 0.5 and card[1] + card[3] <= area[1] + area[3] + 0.5, ("the live traffic card is cut", card, area)
assert card[1] + card[3] <= dock[1], ("the live traffic card runs behind the mode dock", card, dock)
# The quick strip: the selected region tile shows its 48 x 36 picture with the check badge
# standing out of its top right corner (7 above, 9 beyond).
sel = [o["objectName"][len("quickItem_"):] for o in objs if o["objectName"].startswith("quickItem_") and o.get("checked")]
assert sel == ["jp"], sel
pic, badge = one("quickItemPicture_jp")["rect"], one("quickItemCheck_jp")["rect"]
assert pic[2:] == [48, 36], pic
assert abs(badge[1] - (pic[1] - 7)) < 1 and abs(badge[0] + badge[2] - (pic[0] + pic[2] + 9)) < 1, (badge, pic)
assert not shown("quickItemCheck_de"), "a check badge on a tile not selected"
' || fail=1
done
# The TV home and the TV region page: laid out 960 wide and scaled to the screen, so that the
# page fills it; the focused card's hint stays clear of the next row.
run tv-home tv 1920x1080 plain off "" '["tvTopSafe", "tvConnectCard", "tvQuick_auto", "tvQuick_jp"]' || fail=1
[ ! -f "$work/tv-home-tree.json" ] || check "$work/tv-home-tree.json" '
box = one("tvDesignBox")["rect"]
assert abs(box[0]) < 1 and abs(box[2] - 1920) < 1 and abs(box[3] - 1080) < 1, ("the TV page is not scaled to the screen", box)
tiles = by_y("tvQuick_")
assert tiles and max(t["rect"][0] + t["rect"][2] for t in tiles) > 1920 * 0.75, ("the quick row leaves the right of the screen empty", [t["rect"] for t in tiles])
# At rest the quick-connect tiles show whole: nothing cuts them above the screen edge.
content = one("tvHomeContent")["rect"]
assert abs(content[1] + content[3] - 1080) < 1, ("the content stops above the screen edge", content)
for t in tiles:
    r = t["rect"]
    assert r[1] >= content[1] and r[1] + r[3] <= 1080, ("a quick-connect tile is cut", t["objectName"], r, content)
' || fail=1
EXTRA_STEPS='{"key": "Right"}, {"wait_text": {"object": "tvRegionCardHint", "property": "visible", "text": "true", "timeout_ms": 30000}},' \
ROUTE="/node_select?lane=global" TV_READY=tvRegionCard_jp run tv-regions tv 1920x1080 plain off "" '["tvFilterAll", "tvRegionCard_jp", "tvRegionCard_se"]' || fail=1
[ ! -f "$work/tv-regions-tree.json" ] || check "$work/tv-regions-tree.json" '
# The focused card (grown) and its hint stay clear of the row below and inside the grid.
hint = one("tvRegionCardHint")["rect"]
grid = one("tvRegionGrid")["rect"]
cards = [o for o in objs if o["objectName"].startswith("tvRegionCard_")]
focused = [o for o in cards if o["objectName"] == "tvRegionCard_de"][0]["rect"]
assert focused[0] >= grid[0] and focused[0] + focused[2] <= grid[0] + grid[2], ("the focused card is cut off", focused, grid)
for o in cards:
    r = o["rect"]
    if r[1] > focused[1] + focused[3] / 2:
        assert hint[1] + hint[3] <= r[1], ("the hint runs into the next row", hint, o["objectName"], r)
' || fail=1
exit $fail

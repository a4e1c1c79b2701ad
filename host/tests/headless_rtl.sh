#!/usr/bin/env bash
# The main pages in Arabic, a right-to-left language, and in English on every layout: desktop
# 1120x720 (and 890x720 with the sidebar hidden), the narrow desktop window 719x720, the phone
# 390x844 and the TV 1920x1080. On each page no two controls or texts a person sees overlap (a
# text by its ink, a control by the part its lists leave visible) and each lies across the
# window's width. In Arabic the window is laid
# out right to left: the back arrow points right and the rows' chevrons left, a region row puts
# its flag right of its name and its details button left of it, and the application sheet opens
# mirrored (its rows' titles at the right, beside their icons); the desktop sidebar's account
# name and the TV home's status art stand beside their avatar and card on the reading side, the
# settings list's titles start past their icons from the reading edge, the live traffic card
# puts its title and rate on the reading side, and the share steps' copy mark stands in the
# place the text keeps for it.
#   headless_rtl.sh HOST APP CORE SCRIPTS [SHOTS_DIR]
# ONLY=<pattern> runs the cases whose names match it (lang-layout-window-route), e.g. one layout.
set -u
source "$(dirname "$0")/headless_lib.sh"
shots="${5:-$work}"
mkdir -p "$shots"

# The page's own control that shows once it is laid out, per route and layout.
ready() {  # ROUTE LAYOUT WINDOW
  case "$1:$2" in
    /home:tv) echo tvConnectCard ;;
    /home:*) [ "${3%%x*}" -lt 720 ] && echo powerSwitch || echo connectButton ;;
    /setting:tv) echo tvSettingsList ;;
    /setting:*) echo languageRow ;;
    /settings:*) echo settingsListRow_home_preferences ;;
    /profile:*) echo profileContent ;;
    /share:*) echo shareSteps ;;
    /about:*) echo aboutLinks ;;
    /help:*) echo faqCard ;;
    /language_select:*) echo languageList ;;
    /network_setting:*) echo networkSettingContent ;;
    /report:*) echo reportSend ;;
    /acknowledgement:*) echo acknowledgementList ;;
    /debug:*) echo debugActions ;;
    /login:tv) echo tvQrTile ;;
    /login:*) echo signInGoogle ;;
    /node_select:*) echo tvRegionGrid ;;
  esac
}

run() {  # LANG LAYOUT WINDOW ROUTE [EXTRA_STEPS]
  local lang="$1" layout="$2" window="$3" route="$4" extra="${5:-}"
  local name="$lang-$layout-$window${OPEN:+-open}$(echo "${route%%\?*}" | tr '/' '-')${5:+-sheet}"
  [ -z "${ONLY:-}" ] || [[ "$name" == $ONLY ]] || return 0
  ran=$((ran + 1))
  mkdir -p -m 700 "$work/$name"
  printf '{"tavoapp.com.tavo.cc/token": "tok-headless", "tavoapp.com.tavo.cc/needHomeFirstAnimation": false, "tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "%s"%s}' "$lang" "${OPEN:+, \"tavoapp.com.tavo.cc/desktopSidebarHidden\": true}" > "$work/$name/preferences.json"
  LAYOUT="$layout" ROUTE="$route" drive "$name" sheet.json "[
    {\"wait_text\": {\"object\": \"$(ready "$route" "$layout" "$window")\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
    {\"sleep_ms\": 1200}, $extra
    {\"tree\": \"$work/$name-tree.json\"}, {\"screenshot\": \"$shots/rtl-$name.png\"}
  ]" TAVO_UI_WINDOW="$window" || return 1
  check "$work/$name-tree.json" '
import re
lang, png = "'"$lang"'", "'"$shots/rtl-$name.png"'"
w, h = [int(v) for v in "'"$window"'".split("x")]
rtl = lang == "ar"
assert tree["localeTag"] == lang and tree["layoutDirection"] == ("rtl" if rtl else "ltr"), (tree["localeTag"], tree["layoutDirection"])
controls = re.compile(r"^(.*Button|(?!regionRow_).*Row(_.*)?|.*Switch|.*Chip|.*Card(_.*)?|titleBarAction_.*|windowButton_.*|dockItem-.*|sidebarRow|sidebarAccount|regionDetails_.*|regionStar_.*|myApp.*|homeAppRow_.*|quickItem_.*|tvTab_.*|tvTop.*|languageChoice_.*|route(Auto|Direct|Region|Feedback|Remove)|faqTile_.*)$")
skip = re.compile(r"^(tavoButtonShadow|.*Divider|toast|page|pageLoader)$")
def cut(a, b):
    x0, y0 = max(a[0], b[0]), max(a[1], b[1])
    x1, y1 = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    return [x0, y0, x1 - x0, y1 - y0] if x1 - x0 > 1 and y1 - y0 > 1 else None
def within(a, b):
    return a[0] >= b[0] - 1 and a[1] >= b[1] - 1 and a[0] + a[2] <= b[0] + b[2] + 1 and a[1] + a[3] <= b[1] + b[3] + 1
# What a person sees: texts by their ink, controls by the part their lists leave visible.
# With the application sheet open only its own pieces count: its barrier covers the rest.
modal = shown("appRoutes")
on_sheet = re.compile(r"^(route(Auto|Direct|Region|Feedback|Remove|RemoveBlock|sHeader)|row(Title|Subtitle|Value|Chevron|Check)|sheet.*)$")
seen = []
for o in objs:
    n, r = o["objectName"], o.get("visibleRect")
    if not r or r[2] <= 1 or r[3] <= 1 or skip.match(n): continue
    if modal and not on_sheet.match(n): continue
    if o.get("plainText") and o.get("text") and "ink" in o:
        r = cut(r, o["ink"])
        if r: seen.append((n, r, "text"))
    elif controls.match(n): seen.append((n, r, "control"))
for t in tree.get("texts", []):
    r = t["visibleRect"]
    # A lone glyph (a check mark on the corner of a card, an icon) is a picture, not a text.
    if modal or r[2] <= 1 or r[3] <= 1 or "ink" not in t or len(t["text"].strip()) < 2: continue
    r = cut(r, t["ink"])
    if r: seen.append(("text " + repr(t["text"][:40]), r, "text"))
for i in range(len(seen)):
    for j in range(i + 1, len(seen)):
        # A control may hold its own labels and controls; two texts never share ink.
        (a, ra, ka), (b, rb, kb) = seen[i], seen[j]
        assert not cut(ra, rb) or (kb == "control" and within(ra, rb)) or (ka == "control" and within(rb, ra)), (a, ra, "overlaps", b, rb)
for n, r, _ in seen:
    assert r[0] >= -1 and r[0] + r[2] <= w + 1, (n, r, "outside the window")
# Which way a drawn arrow points: the rows through its middle reach further out on the tip side
# than the rows at its top.
def points(rect):
    px = pixels(png, rect)
    cols, rows = int(rect[0] + rect[2]) - int(rect[0]), int(rect[1] + rect[3]) - int(rect[1])
    lum = [max(p) for p in px]
    lit = min(lum) + (max(lum) - min(lum)) / 2
    def mean_x(y0, y1):
        xs = [i % cols for i, v in enumerate(lum) if v > lit and y0 <= i // cols < y1]
        return sum(xs) / len(xs) if xs else None
    drawn = [i // cols for i, v in enumerate(lum) if v > lit]
    assert drawn, ("no arrow drawn", rect)
    y0, y1 = min(drawn), max(drawn) + 1
    third = max(1, (y1 - y0) // 3)
    top, mid = mean_x(y0, y0 + third), mean_x(y0 + third, y1 - third)
    assert top is not None and mid is not None, ("no arrow drawn", rect)
    return "left" if mid < top else "right"
if shown("backButtonImage"):
    way = points(one("backButtonImage")["visibleRect"])
    assert way == ("right" if rtl else "left"), ("the back arrow points", way)
for o in objs:
    if o["objectName"] == "rowChevron" and "ink" in o and within(o["ink"], o["visibleRect"]):
        r = o["ink"]
        if r[1] + r[3] <= h:
            way = points(r)
            assert way == ("left" if rtl else "right"), ("a chevron points", way, r)
# A region row: the flag at the reading edge, the details button at the far end.
for code in ("jp", "de"):
    if shown("regionTitle_" + code) and shown("regionDetails_" + code):
        title, details = one("regionTitle_" + code)["ink"], one("regionDetails_" + code)["rect"]
        assert (title[0] > details[0]) == rtl, ("region row", code, title, details)
# The share steps: the text keeps a blank place for the copy mark beside the code, and the
# mark, an item of its own, stands in it inside the steps (the text layout would draw an inline
# picture of a right-to-left line over the words at the start of the line).
if shown("shareSteps"):
    steps, box = text("shareSteps"), one("shareSteps")["rect"]
    assert "image://shareaccent/space" in steps and "copy.png" not in steps, steps
    mark = one("shareStepsMark")["rect"]
    assert mark[2] == 12 and box[0] <= mark[0] and mark[0] + mark[2] <= box[0] + box[2], ("the copy mark", mark, box)
# The live traffic card from the reading side: its title and rate at the right in Arabic, the
# chart beside them towards the far end.
if shown("liveTrafficCard") and shown("downRate"):
    card, rate = one("liveTrafficCard")["rect"], one("downRate")["ink"]
    titles = [o for o in objs if o["objectName"] == "liveTrafficTitle" and "ink" in o]
    centre = card[0] + card[2] / 2
    assert (rate[0] + rate[2] / 2 > centre) == rtl, ("the card rate", rate, card)
    assert all((t["ink"][0] + t["ink"][2] / 2 > centre) == rtl for t in titles), ("the card title", [t["ink"] for t in titles], card)
    if shown("trafficChart") and one("trafficChart")["rect"][1] < rate[1] + rate[3]:
        chart = one("trafficChart")["rect"]
        assert (chart[0] < rate[0]) == rtl, ("the chart beside the rate", chart, rate)
# The TV home: the status art inside the window, beside the connect card on its far side.
if shown("tvStatusArt"):
    art, card = one("tvStatusArt")["rect"], one("tvConnectCard")["rect"]
    assert art[0] >= 0 and art[0] + art[2] <= w, ("the status art runs outside the window", art)
    assert (art[0] < card[0]) == rtl, ("the status art beside the card", art, card)
# The desktop sidebar: the account name beside the avatar, towards the reading end, with room.
if shown("sidebarAccountName"):
    name, avatar = one("sidebarAccountName")["rect"], one("sidebarAvatar")["rect"]
    assert name[2] > 40 and (name[0] < avatar[0]) == rtl, ("the account name beside the avatar", name, avatar)
# The settings list: each row title and the account card name start from the reading edge,
# past the icon of their row (a fixed x stays on the left in Arabic and piles them onto the
# chevrons).
for o in objs:
    n = o["objectName"]
    if not (n.startswith("settingsListLabel_") or n == "desktopAccountTitle") or "ink" not in o: continue
    box = one("desktopAccountCard" if n == "desktopAccountTitle" else "settingsListRow_" + n[len("settingsListLabel_"):])["rect"]
    ink, inset = o["ink"], (80 if n == "desktopAccountTitle" else 56)
    gap = box[0] + box[2] - (ink[0] + ink[2]) if rtl else ink[0] - box[0]
    assert abs(gap - inset) <= 4, (n, "does not start past its icon on the reading side", ink, box)
# The desktop sign-in intro: the logo heads its column at the reading edge, where the
# headline lines end (Arabic) or start (English).
if shown("introLogo") and shown("introHeadline"):
    logo, head = one("introLogo")["rect"], one("introHeadline")["rect"]
    edge = (logo[0] + logo[2], head[0] + head[2]) if rtl else (logo[0], head[0])
    assert abs(edge[0] - edge[1]) <= 2, ("the logo is not at the reading edge of the intro", logo, head)
# The application sheet: its rows titles sit beside their icons at the reading edge.
if shown("routeAuto"):
    row, title = one("routeAuto")["rect"], [o for o in objs if o["objectName"] == "rowTitle" and cut(o["rect"], one("routeAuto")["rect"])][0]["ink"]
    centre = row[0] + row[2] / 2
    assert (title[0] > centre) == rtl, ("the sheet row title", title, row)
' || { echo "FAIL: $name"; return 1; }
}

ran=0
routes="/home /settings /setting /profile /share /about /help /language_select /network_setting /report /acknowledgement /debug /login"
for lang in ar en; do
  for lw in desktop:1120x720 desktop:719x720 mobile:390x844 tv:1920x1080; do
    for route in $routes; do
      # The TV has no share page of its own.
      [ "${lw%%:*}:$route" = tv:/share ] && continue
      [ "${lw%%:*}:$route" = tv:/settings ] && continue
      run "$lang" "${lw%%:*}" "${lw##*:}" "$route" || fail=1
    done
  done
  # The wide desktop window with the sidebar hidden: the title bar's actions over the pages.
  for route in /home /setting /share; do OPEN=1 run "$lang" desktop 890x720 "$route" || fail=1; done
  # The TV region page.
  run "$lang" tv 1920x1080 "/node_select?lane=global" || fail=1
  # The application sheet, opened from the desktop home's list (the applications tab of the
  # right pane).
  run "$lang" desktop 1120x720 /home '{"click": "laneTabApps"}, {"wait_text": {"object": "lanePager", "property": "position", "text": "1", "timeout_ms": 30000}}, {"click": "homeAppRow_Mail"}, {"wait_text": {"object": "routeAuto", "property": "visible", "text": "true", "timeout_ms": 30000}}, {"sleep_ms": 800},' || fail=1
done
[ "$ran" -gt 0 ] || { echo "FAIL: no case matches ONLY=${ONLY:-}"; exit 1; }
exit $fail

#!/usr/bin/env bash
# The frame around the home page and the shell's shared blocks, headless through tavo-host on
# the scripted fake core: the live-traffic card's edit mode and its removal (touch layout: a
# secondary click; desktop: the badge on hover), the landscape home's compact status row with
# its connect button (tablet and split windows), the phone home sheet's first-launch animation
# (once), the dock going back to a tab's last location,
# the home's back guard (phone and TV), the TV settings' help panel (the help centre's QR code), and the
# galleries of the shared controls (confirmation sheet, settings and endpoint tiles, TV
# application tiles, hover card, small icon button, popover panel, QR box).
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
shots="${TAVO_HOME_FRAME_SHOTS:-$work}"
wait_home='{"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}}, {"settle": true}'
# The phone home's status line before the first connect.
wait_phone='{"wait_text": {"object": "statusText", "text": "Tap to start", "timeout_ms": 60000}}, {"settle": true}'

# Touch layout: a secondary click puts the card in edit mode, a tap beside it ends it, the
# badge removes it (the preference goes off, the settings row follows).
signed_in "$work/touch" tok-frame
LAYOUT=mobile ROUTE=/splash drive touch settings.json "[$wait_phone, {\"tree\": \"$work/t0.json\"},
  {\"click\": \"liveTrafficCardArea\", \"button\": \"right\"}, {\"settle\": true}, {\"tree\": \"$work/t1.json\"},
  {\"screenshot\": \"$shots/home-live-traffic-editing.png\"},
  {\"click\": \"statusText\"}, {\"settle\": true}, {\"tree\": \"$work/t2.json\"},
  {\"click\": \"liveTrafficCardArea\", \"button\": \"right\"}, {\"settle\": true},
  {\"click\": \"liveTrafficRemove\"}, {\"settle\": true}, {\"tree\": \"$work/t3.json\"},
  {\"screenshot\": \"$shots/home-live-traffic-removed.png\"},
  {\"link\": \"/setting\"}, {\"settle\": true}, {\"tree\": \"$work/t4.json\"}]" || fail=1
check "$work/t0.json" 'assert one("liveTrafficFrame")["checked"] is False and not shown("liveTrafficRemove")' || fail=1
check "$work/t1.json" 'assert one("liveTrafficFrame")["checked"] is True and shown("liveTrafficRemove")' || fail=1
check "$work/t2.json" 'assert one("liveTrafficFrame")["checked"] is False and not shown("liveTrafficRemove")' || fail=1
check "$work/t3.json" 'assert not shown("liveTrafficFrame") and not shown("liveTrafficCard")' || fail=1
check "$work/t4.json" 'assert one("liveTrafficRow")["checked"] is False' || fail=1

# The phone home's first-launch animation: the sheet rises above its middle stop and settles
# back, once; the preference keeps it played, so the next start leaves the sheet at rest.
# The sheet stands 284 high at its middle stop in this window: the raise is waited for until it
# stands more than 20 above that (the sheet's own move is not one the settle step sees, and on a
# loaded machine its frames come slowly), and the tree is read at once, in the pause before the
# sheet goes back.
raised='{"wait_text": {"object": "homeSheet", "property": "height", "matches": "(30[5-9]|3[1-9][0-9]|[4-9][0-9][0-9])([.][0-9]+)?", "timeout_ms": 30000}}'
signed_in "$work/first" tok-frame
FIRST_ANIMATION=1 LAYOUT=mobile ROUTE=/splash drive first settings.json "[$(wait_text sheetStop moving 30000),
  $raised, {\"tree\": \"$work/f1.json\"}, {\"screenshot\": \"$shots/home-first-animation.png\"},
  $(wait_text sheetStop middle 10000), {\"settle\": true}, {\"tree\": \"$work/f2.json\"}]" || fail=1
FIRST_ANIMATION=1 LAYOUT=mobile ROUTE=/splash drive first settings.json "[$wait_phone, $(wait_text sheetStop middle),
  {\"settle\": true}, {\"tree\": \"$work/f3.json\"}, {\"settle\": true}, {\"tree\": \"$work/f4.json\"}]" || fail=1
python3 - "$work" <<'PY' || fail=1
import json, sys
work = sys.argv[1]
def sheet(n): return [o for o in json.load(open(f"{work}/{n}.json"))["objects"] if o["objectName"] == "homeSheet"][0]["rect"]
def stop(n): return [o["text"] for o in json.load(open(f"{work}/{n}.json"))["objects"] if o["objectName"] == "sheetStop"][0]
raised, rest = sheet("f1"), sheet("f2")
assert raised[3] > rest[3] + 20, (raised, rest)
assert stop("f3") == stop("f4") == "middle", (stop("f3"), stop("f4"))
assert sheet("f3") == sheet("f4") == rest, (sheet("f3"), sheet("f4"), rest)
prefs = json.load(open(f"{work}/first/preferences.json"))
assert prefs["tavoapp.com.tavo.cc/needHomeFirstAnimation"] is False, prefs
PY

# A dialog of the root's confirmation sheet over the home (the approval prompt, asked while the
# splash still shows): the first-launch animation is not due, so the sheet stays at its stop
# the whole time the animation would have raised it, and the preference keeps it played.
signed_in "$work/firstdlg" tok-frame
samples=""
for i in 1 2 3 4 5 6 7 8 9 10; do samples="$samples, {\"sleep_ms\": 200}, {\"tree\": \"$work/fd$i.json\"}"; done
FIRST_ANIMATION=1 LAYOUT=mobile ROUTE=/splash drive firstdlg settings.json "[
  {\"host_call\": {\"method\": \"systemExtension.needsApproval\", \"args\": {\"settings\": \"login_items\", \"url\": \"https://example.invalid/settings\"}}},
  $(wait_text confirmTitle 'Approval needed' 20000), $(wait_text statusText 'Tap to start')$samples,
  {\"screenshot\": \"$shots/home-first-animation-under-dialog.png\"}]" || fail=1
python3 - "$work" <<'PY' || fail=1
import json, sys
work = sys.argv[1]
def obj(n, name): return [o for o in json.load(open(f"{work}/fd{n}.json"))["objects"] if o["objectName"] == name][0]
rects = [obj(i, "homeSheet")["rect"] for i in range(1, 11)]
stops = [obj(i, "sheetStop")["text"] for i in range(1, 11)]
assert all(r == rects[0] for r in rects), rects
assert set(stops) == {"middle"}, stops
assert obj(10, "confirmTitle")["text"] == "Approval needed"
prefs = json.load(open(f"{work}/firstdlg/preferences.json"))
assert prefs["tavoapp.com.tavo.cc/needHomeFirstAnimation"] is False, prefs
PY

# A drag that opens the sheet before the first-launch animation has begun to raise it: the
# touch stops the animation, so the sheet is still open once the animation is over (it used to
# be raised to its first-launch height and brought back to the middle stop).
signed_in "$work/firsttouch" tok-frame
FIRST_ANIMATION=1 LAYOUT=mobile drive firsttouch settings.json "[$(wait_text sheetStop middle),
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": -600, \"ms\": 40, \"moves\": 4}},
  $(wait_text sheetStop open), $(wait_text sheetFirstAnimation done), {\"settle\": true},
  {\"tree\": \"$work/ft.json\"}]" || fail=1
check "$work/ft.json" 'assert text("sheetStop") == "open", text("sheetStop")' || fail=1

# Desktop: no edit mode; the badge shows while the pointer is over the card.
signed_in "$work/desk" tok-frame
ROUTE=/splash drive desk settings.json "[$wait_home, {\"click\": \"liveTrafficCardArea\", \"button\": \"right\"},
  {\"hover\": \"liveTrafficCardArea\"}, {\"settle\": true}, {\"tree\": \"$work/d1.json\"},
  {\"screenshot\": \"$shots/home-live-traffic-hover.png\"}]" || fail=1
check "$work/d1.json" 'assert one("liveTrafficFrame")["checked"] is False and shown("liveTrafficRemove")' || fail=1

# A landscape tablet: the cards on the left, and on the right the compact status row, the mode
# header (its button opens the mode pop-up under it) and the location panel. Its connect button is as wide as its label plus 32 (44 high); connected it
# widens for the counter "00:00:00" and stands 54 high with the counter over "Disconnect" (the
# counter is waited for past its first second: a loaded machine can pass a given second between
# two looks). Off the desktop home the button takes taps only: no hover, no click cursor.
signed_in "$work/land" tok-frame
LAYOUT=mobile drive land regions.json "[
  $(wait_text connectLabel Connect), $(wait_text regionTitle_jp Japan), {\"settle\": true},
  {\"wait_text\": {\"object\": \"connectPointer\", \"property\": \"hoverEnabled\", \"text\": \"false\", \"timeout_ms\": 10000}},
  {\"tree\": \"$work/l1.json\"}, {\"screenshot\": \"$shots/home-landscape.png\"},
  {\"click\": \"modeButton\"},
  {\"wait_text\": {\"object\": \"modeRow_global\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 10000}},
  {\"settle\": true}, {\"tree\": \"$work/l1m.json\"}, {\"screenshot\": \"$shots/home-landscape-modes.png\"},
  {\"key\": \"Escape\"}, $(wait_text modePopupState closed 10000),
  {\"click\": \"connectButton\"},
  $(wait_text connectLabel Disconnect), {\"wait_text\": {\"object\": \"connectedTime\", \"matches\": \"(?!00:00:00)[0-9]{2}:[0-5][0-9]:[0-5][0-9]\", \"timeout_ms\": 10000}},
  {\"tree\": \"$work/l2.json\"}, {\"screenshot\": \"$shots/home-landscape-connected.png\"}]" TAVO_UI_WINDOW=1180x820 || fail=1
check "$work/l1.json" '
body, pane = one("homeLandscape")["rect"], one("landscapeRightPane")["rect"]
row, btn = one("compactStatusRow")["rect"], one("connectButton")["rect"]
assert pane[2] == 420 and abs(pane[0] + pane[2] - (body[0] + body[2] - 16)) <= 1, (body, pane)
assert row[3] == 90 and btn[3] == 44, (row, btn)
assert abs(btn[0] + btn[2] - (row[0] + row[2] - 16)) <= 1, (row, btn)
label = one("connectLabel")["rect"]
assert 40 <= btn[2] <= 120, btn
assert text("compactStatusSummaryText") != "" and not shown("compactStatusSummaryDot")
assert not shown("modeDock") and not shown("homeSheet") and shown("regionRow_jp")
assert one("landscapeLeftPane")["rect"][2] == 400 and one("landscapeLeftPane")["rect"][0] == body[0]
# The mode header over the top left of the body, 20 in and 8 down, above the cards; the lane
# title under the status row, above the list.
head, mode, title = one("landscapeModeHeader")["rect"], one("modeLabel")["rect"], one("locationTitle")["rect"]
assert abs(mode[0] - (body[0] + 20)) <= 1 and abs(mode[1] - (body[1] + 8)) <= 1, (body, mode)
assert mode[1] + mode[3] <= body[1] + 52 + 0.5 and mode[0] + mode[2] <= one("landscapeLeftPane")["rect"][2], (mode, body)
assert abs(title[1] - (row[1] + row[3])) <= 1 and title[1] + title[3] <= one("regionRow_jp")["rect"][1], (row, title)
assert text("modeButtonText").startswith(("Safe", "Fast")) and text("locationTitle") != ""' || fail=1
check "$work/l1m.json" '
mode = one("modeButton")["rect"]
assert text("modePopupState") == "open"
assert shown("modeRow_global") and shown("modeRow_advance")
row = one("modeRow_global")["rect"]
assert row[1] >= mode[1] and row[0] + row[2] <= 1180 and row[1] + row[3] <= 820, ("the pop-up opens from the mode button", mode, row)' || fail=1
check "$work/l2.json" '
btn, summary = one("connectButton")["rect"], one("compactStatusSummary")["rect"]
assert btn[3] == 54 and shown("connectedTime") and shown("compactStatusSummaryDot"), btn
assert abs(summary[0] + summary[2] + 12 - btn[0]) <= 1, (summary, btn)' || fail=1

# Right to left (Arabic): the panes swap sides together; the mode label stands at the top right
# over the cards, and nothing of the left pane lies under the right one.
mkdir -p -m 700 "$work/land-ar"
printf '{"tavoapp.com.tavo.cc/token": "tok-frame", "tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "ar"}' > "$work/land-ar/preferences.json"
LAYOUT=mobile drive land-ar regions.json "[$(wait_text regionTitle_jp Japan), {\"settle\": true},
  {\"tree\": \"$work/l-ar.json\"}, {\"screenshot\": \"$shots/home-landscape-ar.png\"}]" TAVO_UI_WINDOW=1180x820 || fail=1
check "$work/l-ar.json" '
body, pane, left, mode = (one(n)["rect"] for n in ("homeLandscape", "landscapeRightPane", "landscapeLeftPane", "modeLabel"))
assert abs(pane[0] - (body[0] + 16)) <= 1 and pane[2] == 420, (body, pane)
assert abs(left[0] + left[2] - (body[0] + body[2])) <= 1 and left[0] >= pane[0] + pane[2], (left, pane)
assert abs(mode[0] + mode[2] - (body[0] + body[2] - 20)) <= 1 and mode[0] >= pane[0] + pane[2], (mode, pane)' || fail=1

# A split window (1000 wide): the panes end 8 left of the centre and start 8 right of it, the
# right one 12 from the edge.
signed_in "$work/split" tok-frame
LAYOUT=mobile drive split regions.json "[$(wait_text connectLabel Connect), {\"settle\": true},
  {\"tree\": \"$work/s1.json\"}]" TAVO_UI_WINDOW=1000x700 || fail=1
check "$work/s1.json" '
body, pane, left = one("homeLandscape")["rect"], one("landscapeRightPane")["rect"], one("landscapeLeftPane")["rect"]
mid = body[0] + body[2] / 2
assert abs(pane[0] - (mid + 8)) <= 1 and abs(pane[0] + pane[2] - (body[0] + body[2] - 12)) <= 1, (body, pane)
assert abs(left[0] + left[2] - (mid - 8)) <= 1, (body, left)' || fail=1

# The narrow window's dock: the home tab goes back to the view it showed last.
signed_in "$work/dock" tok-frame
LAYOUT=mobile ROUTE=/splash drive dock settings.json "[$wait_phone, {\"link\": \"/home?view=fast\"}, {\"settle\": true},
  {\"click\": \"dockItem-settings\"}, {\"settle\": true}, {\"tree\": \"$work/k1.json\"},
  {\"click\": \"dockItem-home\"}, {\"settle\": true}, {\"tree\": \"$work/k2.json\"}]" || fail=1
python3 - "$work" <<'PY' || fail=1
import json, sys
work = sys.argv[1]
def load(n): return json.load(open(f"{work}/{n}.json"))
assert load("k1")["location"] == "/settings", load("k1")["location"]
k2 = load("k2")
assert k2["location"] == "/home" and k2["query"] == {"view": "fast"}, (k2["location"], k2["query"])
PY

# TV settings: the help panel with the help centre's QR code.
signed_in "$work/tv" tok-frame
down='{"key": "Down"}, {"settle": true}'
LAYOUT=tv ROUTE=/setting drive tv settings.json "[{\"settle\": true},
  $down, $down, $down, $down, $down, {\"settle\": true}, {\"tree\": \"$work/v2.json\"},
  {\"key\": \"Return\"}, {\"settle\": true}, {\"key\": \"Return\"}, {\"settle\": true}, {\"tree\": \"$work/v3.json\"},
  {\"screenshot\": \"$shots/settings-tv-help.png\"},
  $down, {\"tree\": \"$work/v4.json\"},
  {\"key\": \"Return\"}, {\"wait_text\": {\"object\": \"reportTitle\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 20000}},
  {\"tree\": \"$work/v5.json\"}, {\"key\": \"Escape\"}, {\"settle\": true}, {\"tree\": \"$work/v6.json\"}]" TAVO_HELP_URL=https://help.example.net/tv || fail=1
check "$work/v2.json" 'assert shown("tvHelpPanel") and shown("tvHelpCentreRow") and shown("tvReportRow") and not shown("tvHelpQrRow")' || fail=1
check "$work/v3.json" '
assert one("tvHelpCentreRow")["activeFocus"] is True
assert shown("tvHelpQrRow") and one("tvHelpQr")["checked"] is True' || fail=1
# The report row shows the report page over the settings, which back brings again.
check "$work/v4.json" 'assert one("tvReportRow")["activeFocus"] is True' || fail=1
check "$work/v5.json" 'assert tree["location"] == "/report" and tree["canPop"] is True, (tree["location"], tree["canPop"])' || fail=1
check "$work/v6.json" 'assert tree["location"] == "/setting" and tree["canPop"] is False, (tree["location"], tree["canPop"])' || fail=1

# The home's back guard. Phone layout: with nothing to undo the home stays (nothing to pop); a
# raised sheet goes back to its stored stop (Alt+Left or Escape); the live-traffic card's edit
# mode ends first and the sheet stays where it is.
guard_step() { printf '{"wait_text": {"object": "homeBackGuard", "property": "lastStep", "text": "%s", "timeout_ms": 10000}}' "$1"; }
signed_in "$work/back" tok-frame
LAYOUT=mobile ROUTE=/splash drive back settings.json "[$wait_phone, $(wait_text sheetStop middle),
  {\"key\": \"Left\", \"modifiers\": \"Alt\"}, $(guard_step pop), {\"settle\": true}, {\"tree\": \"$work/b0.json\"},
  {\"click\": \"sheetHandle\"}, $(wait_text sheetStop open), {\"settle\": true},
  {\"screenshot\": \"$shots/home-back-raised.png\"},
  {\"key\": \"Left\", \"modifiers\": \"Alt\"}, $(guard_step panel), $(wait_text sheetStop middle 10000),
  {\"settle\": true}, {\"screenshot\": \"$shots/home-back-lowered.png\"}, {\"tree\": \"$work/b1.json\"},
  {\"click\": \"sheetHandle\"}, $(wait_text sheetStop open), {\"settle\": true},
  {\"key\": \"Escape\"}, $(wait_text sheetStop middle 10000), {\"settle\": true},
  {\"click\": \"liveTrafficCardArea\", \"button\": \"right\"}, {\"settle\": true}, {\"tree\": \"$work/b2.json\"},
  {\"key\": \"Escape\"}, $(guard_step body), {\"settle\": true}, {\"tree\": \"$work/b3.json\"},
  {\"key\": \"Left\", \"modifiers\": \"Alt\"}, $(guard_step pop), {\"tree\": \"$work/b4.json\"}]" || fail=1
check "$work/b0.json" 'assert tree["location"] == "/home" and text("sheetStop") == "middle"' || fail=1
check "$work/b1.json" 'assert tree["location"] == "/home" and text("sheetStop") == "middle"' || fail=1
check "$work/b2.json" 'assert one("liveTrafficFrame")["checked"] is True and text("sheetStop") == "middle"' || fail=1
check "$work/b3.json" 'assert one("liveTrafficFrame")["checked"] is False and text("sheetStop") == "middle" and shown("liveTrafficCard")' || fail=1
check "$work/b4.json" 'assert tree["location"] == "/home" and text("sheetStop") == "middle"' || fail=1

# TV: from the content the back key moves the focus to the view's tab (the body's own step);
# from the top bar the home stays.
signed_in "$work/tvback" tok-frame
LAYOUT=tv ROUTE=/home drive tvback tv_home.json "[$(wait_text tvCardTitle 'Not protected'), {\"settle\": true},
  {\"tree\": \"$work/v0.json\"}, {\"key\": \"Escape\"}, $(guard_step body), {\"settle\": true}, {\"tree\": \"$work/v1.json\"},
  {\"key\": \"Escape\"}, $(guard_step pop), {\"settle\": true}, {\"tree\": \"$work/v4.json\"}]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/v0.json" 'assert one("tvTopSafe")["activeFocus"] is False' || fail=1
check "$work/v1.json" 'assert one("tvTopSafe")["activeFocus"] is True' || fail=1
check "$work/v4.json" 'assert tree["location"] == "/home" and one("tvTopSafe")["activeFocus"] is True' || fail=1

# The confirmation sheet: one confirm at a time, busy until answered.
run_scene() { # name scene layout steps
  mkdir -m 700 "$work/$1"
  printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$work/$1/preferences.json"
  LAYOUT="$3" ROUTE=/splash drive "$1" settings.json "$4" TAVO_UI_SCENE="$2"
}
run_scene gallery settings/SettingsGallery.qml desktop "[{\"settle\": true}, {\"tree\": \"$work/g0.json\"},
  {\"click\": \"confirmAccept\"}, {\"settle\": true}, {\"click\": \"confirmAccept\"}, {\"click\": \"confirmCancel\"},
  {\"settle\": true}, {\"tree\": \"$work/g1.json\"}, {\"screenshot\": \"$shots/shell-blocks-busy.png\"},
  {\"click\": \"galleryFinish\"}, {\"settle\": true}, {\"tree\": \"$work/g2.json\"},
  {\"screenshot\": \"$shots/shell-blocks.png\"}, {\"click\": \"confirmCancel\"}, {\"settle\": true},
  {\"tree\": \"$work/g3.json\"}, {\"click\": \"galleryRecorderGrow\"}, {\"settle\": true},
  {\"tree\": \"$work/g4.json\"}]" || fail=1
check "$work/g0.json" 'assert one("confirmSheet")["checked"] is False and text("galleryConfirms") == "confirms: 0"' || fail=1
check "$work/g1.json" '
assert one("confirmSheet")["checked"] is True, "busy while the confirm runs"
assert text("galleryConfirms") == "confirms: 1", text("galleryConfirms")
assert shown("confirmSheet"), "cancel closed a busy sheet"' || fail=1
check "$work/g2.json" '
assert one("confirmSheet")["checked"] is False
assert one("galleryTileSelection")["rect"][2] <= 420
assert shown("galleryEndpointCurrent") and shown("galleryAppProxied")' || fail=1
check "$work/g3.json" 'assert not shown("confirmSheet"), "cancel did not close the idle sheet"' || fail=1
# The layout recorder keeps its first layout's size and extra value after its box grew.
check "$work/g0.json" 'assert text("galleryRecorded") == "first 200x60, now 200", text("galleryRecorded")' || fail=1
check "$work/g4.json" '
assert one("galleryRecorderBox")["rect"][2] == 300
assert text("galleryRecorded") == "first 200x60, now 300", text("galleryRecorded")' || fail=1

run_scene kit kit/KitGallery.qml desktop "[{\"settle\": true}, {\"tree\": \"$work/kg.json\"},
  {\"screenshot\": \"$shots/kit-gallery-shell.png\"}]" || fail=1
check "$work/kg.json" '
assert one("galleryQrCode")["checked"] is True
assert one("galleryQrCode")["rect"][2] == 120 and one("galleryQrCode")["rect"][3] == 120
for n in ("galleryHoverCard", "gallerySmallIcon", "galleryPopover", "popoverTitle"): assert shown(n), n
assert one("gallerySmallIcon")["rect"][2] == 30 and one("gallerySmallIcon")["rect"][3] == 28' || fail=1

# The home's layout pieces: the quick panel's frame (its status line gone and the grid at half
# opacity once it collapses 0.175), the sheet head (the header deaf to taps below a reveal of
# 0.95), the TV tile's one-line title, the tab stack keeping a page's scroll position across a
# switch, the keyboard-safe area (free space of the keyboard's height, no insets handed on while
# it is up), the bottom-inset filler, the expanding spot halfway and the power switch at rest with
# and without its animation file.
run_scene pieces home/HomePiecesGallery.qml mobile "[{\"settle\": true}, {\"tree\": \"$work/hp0.json\"},
  {\"screenshot\": \"$shots/home-pieces.png\"},
  {\"click\": \"galleryTabScroll\"}, {\"click\": \"galleryTabSwitch\"}, {\"settle\": true}, {\"tree\": \"$work/hp1.json\"},
  {\"click\": \"galleryTabSwitch\"}, {\"settle\": true}, {\"tree\": \"$work/hp2.json\"}]" || fail=1
check "$work/hp0.json" '
assert text("galleryQuick0Status") == "Location: Japan" and text("galleryQuick0Opacity") == "1.00"
assert not shown("galleryQuick1Status"), "the status line shows while the panel collapses"
assert text("galleryQuick1Opacity") == "0.50", text("galleryQuick1Opacity")
full, part = one("galleryHeadHeader0"), one("galleryHeadHeader1")
assert full["enabled"] is True and part["enabled"] is False, (full, part)
win = one("galleryHead1HeaderWindow")["rect"]
assert abs(win[3] - 108 * 0.94) < 0.5, win
# Not connected: the expanded button is 50 high.
assert one("galleryHeadConnect0")["rect"][3] == 50 and shown("galleryHeadConnect1")
head, pill = one("galleryHead2")["rect"], one("galleryHeadConnect2")["rect"]
# Collapsed: a pill 34 high, the label plus 32 wide, at the right 16 in, 5 above the bottom of its box.
assert pill[3] == 34 and 60 < pill[2] < 160 and abs(pill[0] + pill[2] - (head[0] + head[2] - 16)) < 0.5, (head, pill)
assert shown("galleryHeadElement") and one("galleryHeadElement")["rect"][1] == head[1] + 13, one("galleryHeadElement")
title = one("galleryTvTileTitle")
assert title["rect"][3] < 30, ("the TV tile title wraps", title)
assert text("galleryTvTileSubtitle") == "Tokyo"
assert text("galleryIconCaptionLabel") == "Fast mode" and text("galleryCaptionText") == "Recently used"
g = one("gallerySheetGrabber")["rect"]; assert g[2] == 36 and g[3] == 5, g
up, down = one("gallerySafe0Child")["rect"], one("gallerySafe1Child")["rect"]
assert up[3] == 400 - 300 and down[3] == 400, (up, down)
assert text("gallerySafe0Insets") == "0 0" and text("gallerySafe1Insets") == "34 0"
spot = one("gallerySpot")["rect"]
# Halfway from the left edge (0) to 300, shifted 10: the centre at 160, the box 52 by 22.
assert spot[2] == 52 and spot[3] == 22 and spot[0] + spot[2] / 2 == 16 + 160, spot
filler = one("galleryFiller")
assert filler["rect"][3] == 34 and filler["rect"][2] == 400 and filler["enabled"] is False, filler
assert shown("galleryTabPage0") and not shown("galleryTabPage1")
# The power switch at rest: the first frame of its file, or without the file the painted symbol.
inside = lambda name, box: [o for o in objs if o["objectName"] == name and box[0] <= o["rect"][0] < box[0] + box[2] and box[1] <= o["rect"][1] < box[1] + box[3]]
real, missing = one("galleryPower")["rect"], one("galleryPowerNoFile")["rect"]
assert inside("powerOnLottie", real) and inside("powerOnLottie", real)[0]["frame"] == 0 and not inside("powerGlyph", real)
assert inside("powerGlyph", missing) and not inside("powerOnLottie", missing), "no painted symbol without the file"' || fail=1
n=$(grep -A1 -F "[GlobalLottie]errorBuilder" "$work/pieces-out.txt" | grep -c -F "cannot open :/assets/images/lottie/no-such-power-on.json" || true)
[ "$n" = 1 ] || { echo "FAIL: no-such-power-on.json: $n failure lines, expected 1"; fail=1; }
check "$work/hp1.json" '
assert text("galleryTabState") == "1 200", text("galleryTabState")
assert shown("galleryTabPage1") and not shown("galleryTabPage0")' || fail=1
check "$work/hp2.json" '
assert text("galleryTabState") == "0 200", text("galleryTabState")
assert shown("galleryTabPage0") and not shown("galleryTabPage1")' || fail=1

exit $fail

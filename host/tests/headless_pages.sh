#!/usr/bin/env bash
# Starts App headless through tavo-host on several routes and checks the page shown, its
# texts and the screenshot, through the object tree App writes.
set -euo pipefail
host="$1"; app="$2"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software LANG=C.UTF-8 LC_ALL=C.UTF-8
export TAVO_NO_SECRET_SERVICE=1 ASAN_OPTIONS=detect_leaks=0
fail=0

run() { # state route [extra args] -> writes $work/tree.json and $work/shot.png
  local state="$1" route="$2"; shift 2
  rm -f "$work/tree.json" "$work/shot.png"
  "$host" --app "$app" --state-dir "$state" --route "$route" --headless "$@" \
    --screenshot "$work/shot.png" --object-tree "$work/tree.json" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "FAIL: host exited with $? for $route"; cat "$work/err.txt"; return 1; }
}
expect() { # jq-like check with python
  python3 - "$work/tree.json" "$@" <<'PY'
import json, sys
tree = json.load(open(sys.argv[1]))
key, want = sys.argv[2], sys.argv[3]
if key.startswith("obj:"):
    name = key[4:]
    got = [o.get("text", o.get("label")) for o in tree["objects"] if o["objectName"] == name]
    ok = want in got
else:
    got = tree.get(key); ok = got == want
if not ok:
    print(f"FAIL: {key} is {got!r}, expected {want!r}"); sys.exit(1)
PY
}

# No session, sign-in not skipped: every framed page leads to the sign-in page.
s1="$work/s1"
run "$s1" /home
expect location /login || fail=1
expect page SignInChoicePage || fail=1
expect obj:pageTitle "Welcome to Tavo" || fail=1
[ -s "$work/shot.png" ] && head -c 8 "$work/shot.png" | od -An -c | grep -q 'P   N   G' || { echo "FAIL: no PNG"; fail=1; }
# One "App start" line for the process, written when the host channel's client is made.
starts=$(grep -c "App start" "$s1/network.log" || true)
[ "$starts" = 1 ] || { echo "FAIL: $starts App start lines in the network log, not one"; fail=1; }

# Sign-in skipped: home is reachable, share is not.
s2="$work/s2"; mkdir -m 700 "$s2"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$s2/preferences.json"
run "$s2" /home
expect location /home || fail=1
expect obj:connectLabel "Connect" || fail=1
run "$s2" /share
expect location /login || fail=1
# A deep link from a host thread moves the running App.
run "$s2" /home --link /setting
expect location /setting || fail=1
run "$s2" /no_such_page
expect page RouterErrorView || fail=1

# A mandatory upgrade wins over everything but the free locations.
s3="$work/s3"; mkdir -m 700 "$s3"
printf '{"tavoapp.com.tavo.cc/mustUpgrade": true, "tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "zh", "tavoapp.i18n_country_code": "TW"}' > "$s3/preferences.json"
run "$s3" /home
expect location /must_update || fail=1
expect obj:pageTitle "需要更新" || fail=1
expect localeTag zh-TW || fail=1
# The forced-update page: the information picture at 80 x 80 over the star field, the button at
# the foot of the page.
python3 - "$work/tree.json" <<'PY' || fail=1
import json, sys
tree = json.load(open(sys.argv[1]))
objs = {o["objectName"]: o for o in tree["objects"]}
assert "mustUpdateBackground" in objs, sorted(objs)
image = objs["mustUpdateImage"]
assert image["imageStatus"] == 1 and image["rect"][2:] == [80, 80], image
assert image["rect"][1] < objs["pageTitle"]["rect"][1] < objs["pageContent"]["rect"][1] < objs["updateButton"]["rect"][1]
button = objs["updateButton"]["rect"]
assert button[1] + button[3] >= 720 - 20 - 1, button
PY
[ -z "${TAVO_PAGES_SHOTS:-}" ] || cp "$work/shot.png" "$TAVO_PAGES_SHOTS/must-update.png"
# Without a network report a free location stays where it is.
run "$s3" /network_setting --report-network none
expect location /network_setting || fail=1
# A network report makes App reload its configuration; the stored upgrade demand then moves
# it on, as after every configuration load.
run "$s3" /network_setting --report-network ethernet --screenshot-delay 15000
expect location /must_update || fail=1
grep -q '\[HttpClient\] Returning failure response: .*getAppConfig' "$s3/network.log" || { echo "FAIL: no failure line of the configuration request"; fail=1; }

# The splash start takes the session token from the login cache, then moves on to home.
s5="$work/s5"; mkdir -m 700 "$s5"
printf 'me@example.com,tok-9' > "$s5/login.cache"
run "$s5" /splash --screenshot-delay 5000
expect location /home || fail=1
grep -q tok-9 "$s5/secure_store.json" || { echo "FAIL: the cached token did not reach the secure store"; fail=1; }

# A token left in the plain preferences moves to the user-only secure file.
s4="$work/s4"; mkdir -m 700 "$s4"
printf '{"tavoapp.com.tavo.cc/token": "tok-123"}' > "$s4/preferences.json"
run "$s4" /share
expect location /share || fail=1
if grep -q tok-123 "$s4/preferences.json"; then echo "FAIL: token still in preferences"; fail=1; fi
grep -q tok-123 "$s4/secure_store.json" || { echo "FAIL: token not in the secure store"; fail=1; }
[ "$(stat -c %a "$s4/secure_store.json")" = 600 ] || { echo "FAIL: secure store mode"; fail=1; }

# The window with the sidebar hidden (890 wide) shows no sidebar; with it, the settings row is
# lit on the settings page.
sb="$work/sidebar-hidden"; mkdir -m 700 "$sb"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true, "tavoapp.com.tavo.cc/desktopSidebarHidden": true}' > "$sb/preferences.json"
run "$sb" /home
python3 - "$work/tree.json" <<'PY' || fail=1
import json, sys
tree = json.load(open(sys.argv[1]))
assert not [o for o in tree["objects"] if o["objectName"] == "desktopSidebar"], "sidebar shown in the hidden-sidebar window"
PY
cp "$work/shot.png" "$work/hidden-sidebar.png"
run "$s2" /setting
python3 - "$work/tree.json" <<'PY' || fail=1
import json, sys
rows = [o for o in json.load(open(sys.argv[1]))["objects"] if o["objectName"] == "sidebarRow"]
lit = [o.get("checked") for o in rows]
assert lit == [False, False, True], f"sidebar rows lit: {lit}"
PY

# At 719 wide the window is narrow: the glass dock bar shows with its pill on "home"; a tap on
# its settings item opens the settings tab.
TAVO_UI_WINDOW=719x720 run "$s2" /home --screenshot-delay 300
python3 - "$work/tree.json" <<'PY' || fail=1
import json, sys
objs = {o["objectName"]: o for o in json.load(open(sys.argv[1]))["objects"]}
pill, home = objs["dockPill"]["rect"], objs["dockItem-home"]["rect"]
assert abs((pill[0] + pill[2] / 2) - (home[0] + home[2] / 2)) < 1, f"pill {pill} not on home {home}"
assert objs["dockItem-home"].get("checked") is True
PY
printf '[{"settle": true}, {"click": "dockItem-settings"}, {"wait_text": {"object": "dockItem-settings", "property": "checked", "text": "true", "timeout_ms": 30000}}, {"tree": "%s"}]' "$work/dock-tree.json" > "$work/dock-steps.json"
TAVO_UI_WINDOW=719x720 "$host" --app "$app" --state-dir "$s2" --route /home --headless --steps "$work/dock-steps.json" \
  >"$work/out.txt" 2>"$work/err.txt" || { echo "FAIL: dock steps"; cat "$work/err.txt"; fail=1; }
python3 - "$work/dock-tree.json" <<'PY' || fail=1
import json, sys
tree = json.load(open(sys.argv[1]))
assert tree["location"] == "/settings", f"location {tree['location']}"
objs = {o["objectName"]: o for o in tree["objects"]}
assert objs["dockItem-settings"].get("checked") is True
PY

# The kit gallery in the three layout families: every shared control, nothing cut off.
gallery() { # layout -> checks of that family
  TAVO_UI_SCENE=kit/KitGallery.qml run "$work/g-$1" /splash --layout "$1"
  plain_texts "$1" || fail=1
}
# Every text shown is plain: no shown item interprets markup, and a text with tags shows them.
plain_texts() {
  python3 - "$work/tree.json" "$1" <<'PY'
import json, sys
tree = json.load(open(sys.argv[1]))
assert tree["markupTexts"] == [], (sys.argv[2], tree["markupTexts"])
marked = [o for o in tree["objects"] if o["objectName"] == "galleryMarkupText"]
for o in marked:
    assert o["plainText"] is True and o["text"].startswith("<b>Bold</b> &amp; <a href="), (sys.argv[2], o)
PY
}
gallery desktop
expect obj:capsuleLabel Connect || fail=1
expect obj:rowTitle "With leading tile" || fail=1
expect obj:pageTopBarTitle "Kit gallery" || fail=1
python3 - "$work/tree.json" <<'PY' || fail=1
import json, sys
objs = json.load(open(sys.argv[1]))["objects"]
flags = [o for o in objs if o["objectName"] == "galleryFlagFallback"]
assert flags and flags[0]["rect"][2] == 48 and flags[0]["rect"][3] == 36, f"flag fallback {flags}"
dividers = sorted((o["rect"][1], o["rect"][0]) for o in objs if o["objectName"] == "sectionDivider")
group = [o for o in objs if o["objectName"] == "galleryGroup"][0]["rect"]
indents = [round(x - group[0]) for _, x in dividers]
assert indents[:2] == [16, 60], f"divider indents {indents}"
tabs = sorted((o for o in objs if o["objectName"] == "pillTab" and o["label"] in ("All", "Video", "Games", "Social")), key=lambda o: o["rect"][0])
assert [t["label"] for t in tabs] == ["All", "Video", "Games", "Social"], tabs
assert [t.get("checked") for t in tabs] == [True, False, False, False], tabs
assert all(t["rect"][3] == 32 for t in tabs) and tabs[1]["rect"][0] - (tabs[0]["rect"][0] + tabs[0]["rect"][2]) == 8, tabs
# The narrow strip scrolled its current tab ("Five") to its middle.
strip = [o for o in objs if o["objectName"] == "galleryCentredTabs"][0]["rect"]
five = [o for o in objs if o["objectName"] == "pillTab" and o["label"] == "Five"][0]["rect"]
assert five[0] > strip[0] + 16 and abs(five[0] + five[2] / 2 - (strip[0] + strip[2] / 2)) < 1, (strip, five)
# Buttons: large 50 high, card 44; grouped rows at least 52, 60 with a subtitle.
height = lambda name: [o for o in objs if o["objectName"] == name][0]["rect"][3]
assert height("galleryPrimary") == 50 and height("galleryCardButton") == 44, (height("galleryPrimary"), height("galleryCardButton"))
assert height("galleryPlainRow") == 52 and height("gallerySubtitleRow") >= 60, (height("galleryPlainRow"), height("gallerySubtitleRow"))
# The mode dock's icons: both safe-mode icons are 52 circles; the inactive fast-mode icon shows
# its opening's frames, the one without its file the still picture (tavo_host_headless_animations
# follows them in time).
safe = [o for o in objs if o["objectName"] == "safeModeCircle"]
assert len(safe) == 2 and all(o["rect"][2] == 52 and o["rect"][3] == 52 for o in safe), safe
def at(name, owner):
    box = [o for o in objs if o["objectName"] == owner][0]["rect"]
    return [o for o in objs if o["objectName"] == name
            and box[0] <= o["rect"][0] < box[0] + box[2] and box[1] <= o["rect"][1] < box[1] + box[3]]
assert at("advance_lottie", "galleryFastOff") and not at("fastModeSparkle", "galleryFastOff"), "the inactive icon's frames"
assert at("fastModeSparkle", "galleryFastNoFile") and not at("advance_lottie", "galleryFastNoFile"), "the still picture without the file"
round_ = [o for o in objs if o["objectName"] == "focusRoundFace"]
assert len(round_) == 2 and all(r["rect"][2] == 42 and r["rect"][3] == 42 for r in round_), round_
PY
# Arabic lays the pages out mirrored: the back button moves to the right edge.
mkdir -m 700 "$work/g-ar"
printf '{"tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "ar"}' > "$work/g-ar/preferences.json"
TAVO_UI_SCENE=kit/KitGallery.qml run "$work/g-ar" /splash --layout desktop
python3 - "$work/tree.json" <<'PY' || fail=1
import json, sys
objs = json.load(open(sys.argv[1]))["objects"]
back = [o for o in objs if o["objectName"] == "backButton"][0]["rect"]
assert back[0] > 560, f"back button not mirrored: {back}"
PY
gallery mobile
expect obj:pageTopBarTitle "Kit gallery" || fail=1
python3 - "$work/tree.json" <<'PY' || fail=1
import json, sys
objs = json.load(open(sys.argv[1]))["objects"]
# Nothing cut off on the phone: every shown control lies within the 390-wide window.
# (The narrow tab strip's pills scroll inside its clip.)
narrow = ("One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine")
out = [(o["objectName"], o["rect"]) for o in objs if "rect" in o and (o["rect"][0] < -1 or o["rect"][0] + o["rect"][2] > 391)
       and not (o["objectName"] == "pillTab" and o.get("label") in narrow)]
assert not out, out
PY
gallery tv
expect obj:tvNavTabText Safe || fail=1
python3 - "$work/tree.json" <<'PY' || fail=1
import json, sys
objs = json.load(open(sys.argv[1]))["objects"]
badge = [o for o in objs if o["objectName"] == "checkBadge"]
assert badge, "no check badge on the checked card"
box = [o for o in objs if o["objectName"] == "tvDesignBox"][0]["rect"]
assert abs(box[2] - 1920) < 1, f"960-wide design scaled to the screen: {box}"
# The focused card is grown by 1.06 and ringed (its shade and white border); the other is not.
faces = sorted((o for o in objs if o["objectName"] == "tvCardFace"), key=lambda o: o["rect"][0])
assert len(faces) == 2 and abs(faces[0]["rect"][2] - 360 * 1.06) < 1 and abs(faces[1]["rect"][2] - 360) < 1, faces
assert len([o for o in objs if o["objectName"] == "tvCardFocusShade"]) == 1, "one focus shade, around the focused card"
PY

# The routing sheets and rows with the fireworks show over them, and the virtual line list.
TAVO_UI_SCENE=kit/KitSheetGallery.qml run "$work/g-sheets" /splash --layout desktop --screenshot-delay 600
plain_texts sheets || fail=1
expect obj:sheetTitle "Route for Mail" || fail=1
expect obj:questionLink "Request it" || fail=1
python3 - "$work/tree.json" <<'PY' || fail=1
import json, sys
objs = json.load(open(sys.argv[1]))["objects"]
titles = [o.get("text") for o in objs if o["objectName"] == "rowTitle"]
for t in ("Choose a location", "Remove and block at this location", "Video", "Maps", "Find my apps"):
    assert t in titles, f"{t!r} not among the rows: {titles}"
assert any(o["objectName"] == "libraryAdding" for o in objs), "no ring on the app being added"
fw = [o for o in objs if o["objectName"] == "galleryFireworks"]
assert fw, "no fireworks view"
PY
TAVO_UI_SCENE=kit/KitLineListGallery.qml run "$work/g-lines" /splash --layout desktop
python3 - "$work/tree.json" <<'PY' || fail=1
import json, sys
objs = json.load(open(sys.argv[1]))["objects"]
lines = [o for o in objs if o["objectName"] == "lineListLine"]
# Only the window and its margins are laid out, the newest line (line 10000) among them.
assert 20 < len(lines) < 400, f"{len(lines)} lines laid out"
texts = [o.get("text", "") for o in lines]
assert any(t.endswith("line 10000") for t in texts), "the newest line is not laid out"
PY

exit $fail

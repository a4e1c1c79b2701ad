#!/usr/bin/env bash
# The animation players headless through tavo-host on the scripted fake core. In the kit
# gallery of each layout family the loading indicator turns: its frame advances and its pixels
# change between two screenshots. On the desktop gallery the active fast-mode icon plays its
# opening and then shows the still picture, the inactive one rests on the opening's first
# frame, drawn; without their files the fast-mode icon shows the still picture, a bare player
# its error box and the loading indicator a stand-in ring, each missing file logged. The
# connections page shows the loading indicator, turning, while it waits for its first data, the
# phone home's fast-mode icon plays its opening when the tunnel connects, and the power switch
# plays its two animations and ends on its still picture.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"

steps() { # name item [first gap] [gap]: once the item shows (and `first gap` ms more, 400 unless given), a
  # tree and screenshot, five more `gap` ms apart (300 unless given), one more 2 s later
  local out shot
  out=$(printf '{"wait_text": {"object": "%s", "property": "visible", "text": "true", "timeout_ms": 60000}}, {"sleep_ms": %s}' "$2" "${3:-400}")
  for shot in a b1 b2 b3 b4 b5 c; do
    case "$shot" in a) ;; c) out+=', {"sleep_ms": 2000}' ;; *) out+=", {\"sleep_ms\": ${4:-300}}" ;; esac
    out+=$(printf ', {"tree": "%s"}, {"screenshot": "%s"}' "$work/$1-$shot.json" "$work/$1-$shot.png")
  done
  printf '[%s]' "$out"
}
# The player inside the named item turns: another frame, other pixels, something drawn. A loaded
# machine can hold a frame back or build the player late, so the pictures after the first that
# holds the player are compared with it, and one of them must differ.
turning() { # name item
  check "$work/$1-a.json" '
import json
box = one("'"$2"'")["rect"]
shots = ["a", "b1", "b2", "b3", "b4", "b5", "c"]
inner = lambda path: [o for o in json.load(open(path))["objects"] if o["objectName"] == "loadingAnimation" and o["rect"] == box]
held = [(s, inner("'"$work/$1-"'" + s + ".json")) for s in shots]
held = [(s, found[0]) for s, found in held if found]
assert len(held) >= 2, ("no loading animation in", "'"$2"'", box, [s for s, _ in held])
(first, base), later = held[0], held[1:]
picture = lambda s: pixels("'"$work/$1-"'" + s + ".png", box)
assert any(o["frame"] != base["frame"] for _, o in later), ("the frame stands still", base["frame"])
assert any(picture(s) != picture(first) for s, _ in later), "the picture stands still"
# (the brightness of the ring changes as it turns: one of the pictures shows it at full strength)
assert max(brightest("'"$work/$1-"'" + s + ".png", box) for s, _ in held) >= 150, ("nothing drawn", "'"$1"'")
'
}

export TAVO_UI_SCENE=kit/KitGallery.qml
ROUTE=/splash HOST_ARGS="--window 1120x1100" drive gallery-desktop connect.json "$(steps gallery-desktop galleryLoading)" || fail=1
turning gallery-desktop galleryLoading || fail=1
# The icon active from the start plays its opening after its first frame: a capture finds its
# player past the first frame, or, where the machine took longer than the whole opening before
# the first capture, the still picture stands there (from the shipped file, which the log shows
# loaded). That the opening's frames play is checked on the phone home below, on a held clock.
check "$work/gallery-desktop-a.json" '
import json
on = one("galleryFastOn")["rect"]
caps = [json.load(open("'"$work"'/gallery-desktop-" + s + ".json"))["objects"] for s in ["a", "b1", "b2", "b3", "b4", "b5"]]
frames = [o["frame"] for c in caps for o in c if o["objectName"] == "advance_lottie" and o["rect"] == on]
still = [o for c in caps for o in c if o["objectName"] == "fastModeSparkle" and on[0] <= o["rect"][0] < on[0] + on[2]
         and on[1] <= o["rect"][1] < on[1] + on[3]]
assert any(f > 0 for f in frames) or (still and not frames), ("the active icon does not play its opening", frames)
' || fail=1
check "$work/gallery-desktop-c.json" '
inside = lambda name, box: [o for o in objs if o["objectName"] == name and o["rect"][0] >= box[0] and o["rect"][1] >= box[1]
                            and o["rect"][0] + o["rect"][2] <= box[0] + box[2] and o["rect"][1] + o["rect"][3] <= box[1] + box[3]]
on, off, nofile = one("galleryFastOn")["rect"], one("galleryFastOff")["rect"], one("galleryFastNoFile")["rect"]
# Played while active: the still picture.
assert inside("fastModeSparkle", on) and not inside("advance_lottie", on), "the active icon did not settle on the still picture"
# Inactive: the opening rests on its first frame, drawn (the green star).
rest = inside("advance_lottie", off)
assert rest and rest[0]["frame"] == 0 and not inside("fastModeSparkle", off), rest
assert brightest("'"$work/gallery-desktop-c.png"'", off) >= 150, "the inactive icon draws nothing"
# Without the file: the still picture, no frames and no error box.
assert inside("fastModeSparkle", nofile) and not inside("advance_lottie", nofile), "no still picture without the file"
# A bare player without its file: the light error box.
assert brightest("'"$work/gallery-desktop-c.png"'", one("galleryLottieNoFile")["rect"]) >= 0xEE, "no error box"
# The loading indicator without its file: the stand-in ring in place of the frames.
box = one("galleryLoadingNoFile")["rect"]
assert inside("loadingAnimationFallback", box) and not inside("loadingAnimation", box), "no stand-in ring"
' || fail=1
for f in no-such-advance.json no-such.json no-such-loading.json; do
  n=$(grep -A1 -F "[GlobalLottie]errorBuilder" "$work/gallery-desktop-out.txt" | grep -c -F "cannot open :/assets/images/lottie/$f" || true)
  [ "$n" = 1 ] || { echo "FAIL: $f: $n failure lines, expected 1"; fail=1; }
done
if grep -F "[GlobalLottie]errorBuilder" -A1 "$work/gallery-desktop-out.txt" | grep -q -F -e "lottie/advance.json" -e "lottie/loading.json"; then
  echo "FAIL: a shipped animation file failed to load"; grep -F -A1 "[GlobalLottie]" "$work/gallery-desktop-out.txt"; fail=1
fi
LAYOUT=mobile ROUTE=/splash HOST_ARGS="--window 390x1400" drive gallery-mobile connect.json "$(steps gallery-mobile galleryLoading)" || fail=1
turning gallery-mobile galleryLoading || fail=1
LAYOUT=tv ROUTE=/splash drive gallery-tv connect.json "$(steps gallery-tv galleryLoading)" || fail=1
turning gallery-tv galleryLoading || fail=1
# The still picture's sparkle follows the animation preference: it runs, and with the desktop's
# animations turned off it rests.
sparkle_steps='[{"wait_text": {"object": "fastModeSparkleState", "property": "visible", "text": "true", "timeout_ms": 30000}}, {"wait_text": {"object": "fastModeSparkleState", "text": "running", "timeout_ms": 30000}}]'
ROUTE=/splash HOST_ARGS="--window 1120x1100" drive sparkle connect.json "$sparkle_steps" || fail=1
mkdir -p "$work/calm-cfg/glib-2.0/settings"
printf '[org/gnome/desktop/interface]\nenable-animations=false\n' > "$work/calm-cfg/glib-2.0/settings/keyfile"
ROUTE=/splash HOST_ARGS="--window 1120x1100" drive calm connect.json '[{"wait_text": {"object": "fastModeSparkleState", "property": "visible", "text": "true", "timeout_ms": 30000}}, {"sleep_ms": 500}, {"tree": "'"$work"'/calm.json"}]' \
  GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME="$work/calm-cfg" || fail=1
[ ! -f "$work/calm.json" ] || check "$work/calm.json" '
states = [o["text"] for o in objs if o["objectName"] == "fastModeSparkleState"]
assert states and all(s == "rest" for s in states), ("the sparkle runs with the animations off", states)
' || fail=1
unset TAVO_UI_SCENE

# A page waiting for its data: the connections page on a console that prints nothing.
mkdir -p "$work/silent-console"
# The page gives up on its first command after 2 s and the spinner goes; a loaded machine can
# take longer than that for a few screenshots, so each picture is taken on a visit of its own:
# the page opened anew, its spinner shown, and a little more time on each visit.
revisits() { # name
  local out="" shot gap=0
  for shot in a b1 b2 b3 b4 b5 c; do
    [ -z "$out" ] || out+=', {"link": "/setting"}, {"wait_location": {"location": "/setting", "timeout_ms": 60000}}, {"link": "/debug/connections"}, '
    out+=$(printf '{"wait_text": {"object": "connSpinner", "property": "visible", "text": "true", "timeout_ms": 60000}}, {"sleep_ms": %s}, {"tree": "%s"}, {"screenshot": "%s"}' \
      "$gap" "$work/$1-$shot.json" "$work/$1-$shot.png")
    gap=$((gap + 120))
  done
  printf '[%s]' "$out"
}
for layout in desktop mobile tv; do
  signed_in "$work/conn-$layout" tok-anim
  LAYOUT=$layout ROUTE=/debug/connections drive "conn-$layout" connect.json "$(revisits "conn-$layout")" \
    TAVO_STANDIN_CONSOLE="$work/silent-console" || fail=1
  turning "conn-$layout" connSpinner || fail=1
done

# The phone home in the fast mode: the dock's fast-mode icon rests on its opening's first frame
# while disconnected, plays the opening once connected and then shows the still picture, and
# replays the opening when the tunnel is stopped.
python3 - "$scripts/connect.json" "$work/fast.json" <<'PY2'
import json, sys
script = json.load(open(sys.argv[1]))
script["slots"]["vpn_init"]["snapshot"]["view"] = {"mode": 2, "foreignCode": "JP", "foreignName": "Japan"}
json.dump(script, open(sys.argv[2], "w"))
PY2
signed_in "$work/phone"
LAYOUT=mobile scripts="$work" drive phone fast.json "[
  {\"wait_text\": {\"object\": \"powerSwitch\", \"property\": \"status\", \"text\": \"off\", \"timeout_ms\": 60000}},
  {\"settle\": true}, {\"tree\": \"$work/phone-off.json\"}, {\"screenshot\": \"$work/phone-off.png\"},
  {\"animation_clock\": \"hold\"},
  {\"click\": \"powerSwitch\"},
  {\"wait_text\": {\"object\": \"powerSwitch\", \"property\": \"status\", \"text\": \"on\", \"timeout_ms\": 60000}},
  {\"sleep_ms\": 100}, {\"animation_clock\": 200},
  {\"tree\": \"$work/phone-on.json\"},
  {\"animation_clock\": \"run\"},
  {\"settle\": true}, {\"tree\": \"$work/phone-settled.json\"}, {\"screenshot\": \"$work/phone-settled.png\"},
  {\"click\": \"powerSwitch\"},
  {\"wait_text\": {\"object\": \"powerSwitch\", \"property\": \"status\", \"text\": \"off\", \"timeout_ms\": 60000}},
  {\"settle\": true}, {\"tree\": \"$work/phone-replayed.json\"}]" || fail=1
icon_check='
box = one("dockFastModeIcon")["rect"]
inside = lambda name: [o for o in objs if o["objectName"] == name and box[0] <= o["rect"][0] < box[0] + box[2] and box[1] <= o["rect"][1] < box[1] + box[3]]
'
check "$work/phone-off.json" "$icon_check"'
rest = inside("advance_lottie")
assert rest and rest[0]["frame"] == 0 and not inside("fastModeSparkle"), rest
assert brightest("'"$work/phone-off.png"'", box) >= 150, "the fast-mode icon draws nothing"
' || fail=1
check "$work/phone-on.json" "$icon_check"'
playing = inside("advance_lottie")
assert playing and playing[0]["frame"] > 0 and not inside("fastModeSparkle"), ("the opening does not play", playing)
' || fail=1
check "$work/phone-settled.json" "$icon_check"'
assert inside("fastModeSparkle") and not inside("advance_lottie"), "connected, the icon did not settle on the still picture"
' || fail=1
# Disconnected again: the opening replays from its start and rests on its last frame; the still
# picture belongs to the active icon only.
check "$work/phone-replayed.json" "$icon_check"'
replayed = inside("advance_lottie")
# (advance.json ends on frame 35)
assert replayed and replayed[0]["frame"] == 35 and not inside("fastModeSparkle"), ("no replay when turning inactive", replayed)
' || fail=1

# The phone home's power switch: at rest it shows "power-on.json" on its first frame; a tap plays
# it, the ring turns while connecting, "power-off.json" plays once connected and the still
# picture follows, each file loaded (no painted stand-in).
signed_in "$work/power"
LAYOUT=mobile drive power connect.json "[
  {\"wait_text\": {\"object\": \"powerSwitch\", \"property\": \"status\", \"text\": \"off\", \"timeout_ms\": 60000}},
  {\"settle\": true}, {\"tree\": \"$work/power-off.json\"}, {\"screenshot\": \"$work/power-off.png\"},
  {\"click\": \"powerSwitch\"},
  {\"sleep_ms\": 550}, {\"tree\": \"$work/power-beginning.json\"}, {\"screenshot\": \"$work/power-beginning.png\"},
  {\"wait_text\": {\"object\": \"powerSwitch\", \"property\": \"status\", \"text\": \"loadingEnding\", \"timeout_ms\": 60000}},
  {\"sleep_ms\": 250}, {\"tree\": \"$work/power-ending.json\"}, {\"screenshot\": \"$work/power-ending.png\"},
  {\"wait_text\": {\"object\": \"powerSwitch\", \"property\": \"status\", \"text\": \"on\", \"timeout_ms\": 60000}},
  {\"settle\": true}, {\"tree\": \"$work/power-on.json\"}, {\"screenshot\": \"$work/power-on.png\"}]" || fail=1
power_check='
box = one("powerSwitch")["rect"]
inside = lambda name: [o for o in objs if o["objectName"] == name and box[0] <= o["rect"][0] < box[0] + box[2] and box[1] <= o["rect"][1] < box[1] + box[3]]
assert not inside("powerGlyph"), "a painted stand-in in place of a picture"
# The face by its edge: green once the switch finishes (and on), dark grey at rest.
face = lambda png: pixels(png, [box[0] + 6, box[1] + box[3] / 2 - 2, 4, 4])
'
check "$work/power-off.json" "$power_check"'
rest = inside("powerOnLottie")
assert rest and rest[0]["frame"] == 0 and not inside("powerOffLottie") and not inside("powerOnImage"), rest
assert brightest("'"$work/power-off.png"'", box) >= 200, "the resting symbol draws nothing"
assert all(max(p) < 60 for p in face("'"$work/power-off.png"'")), ("the face is not dark", face("'"$work/power-off.png"'"))
' || fail=1
check "$work/power-beginning.json" "$power_check"'
playing = inside("powerOnLottie")
assert playing and playing[0]["frame"] > 0, ("power-on.json does not play", playing)
' || fail=1
check "$work/power-ending.json" "$power_check"'
assert all(g > 150 and r < 80 for r, g, b in face("'"$work/power-ending.png"'")), ("the face is not green", face("'"$work/power-ending.png"'"))
playing = inside("powerOffLottie")
assert playing and playing[0]["frame"] > 0, ("power-off.json does not play", playing)
assert not inside("powerOnLottie"), "the beginning animation still shown"
' || fail=1
check "$work/power-on.json" "$power_check"'
assert picture("home/power-off.png")["objectName"] == "powerOnImage"
assert all(g > 150 and r < 80 for r, g, b in face("'"$work/power-on.png"'")), ("the face is not green", face("'"$work/power-on.png"'"))
assert not inside("powerOffLottie") and not inside("powerRing")
# The still picture is drawn in black over the green face.
assert min(max(p) for p in pixels("'"$work/power-on.png"'", one("powerOnImage")["rect"])) < 40, "no black symbol"
pictures_loaded()
' || fail=1
if grep -F "[GlobalLottie]errorBuilder" -A1 "$work/power-out.txt" | grep -q -F "lottie/power-"; then
  echo "FAIL: a power switch animation failed to load"; grep -F -A1 "[GlobalLottie]" "$work/power-out.txt"; fail=1
fi

# TAVO_ANIM_SHOTS=DIR keeps the screenshots for a look.
[ -z "${TAVO_ANIM_SHOTS:-}" ] || cp "$work"/*.png "$TAVO_ANIM_SHOTS"/
exit $fail

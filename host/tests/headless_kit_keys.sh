#!/usr/bin/env bash
# Select versus hold on a TV card of the kit gallery, with key events as a remote gives them:
# a short OK selects; OK with auto-repeated presses, or held 500 ms, holds, and the key up after
# a hold runs nothing; Space acts as OK.
set -euo pipefail
host="$1"; app="$2"; core="$3"; script="$4"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software LANG=C.UTF-8 LC_ALL=C.UTF-8
export TAVO_NO_SECRET_SERVICE=1 ASAN_OPTIONS=detect_leaks=0
export TAVO_FAKE_CORE_SCRIPT="$script" TAVO_FAKE_CORE_JOURNAL="$work/journal.jsonl"
export TAVO_UI_SCENE=kit/KitGallery.qml
state="$work/state"; mkdir -m 700 "$state"
wait_for() { echo "{\"wait_text\": {\"object\": \"galleryTvCardHoldText\", \"text\": \"$1\", \"timeout_ms\": 20000}}"; }
cat > "$work/steps.json" <<STEPS
[
  {"settle": true},
  $(wait_for "select 0 hold 0"),
  {"key": "Return", "object": "galleryTvCardHold"},
  $(wait_for "select 1 hold 0"),
  {"key": "Return", "object": "galleryTvCardHold", "repeat": 2},
  $(wait_for "select 1 hold 1"),
  {"key": "Return", "object": "galleryTvCardHold", "phase": "down"},
  {"sleep_ms": 900},
  {"key": "Return", "object": "galleryTvCardHold", "phase": "up"},
  $(wait_for "select 1 hold 2"),
  {"key": "Return", "object": "galleryTvCardHold", "phase": "down"},
  {"key": "Return", "object": "galleryTvCardHold", "phase": "up"},
  $(wait_for "select 2 hold 2"),
  {"key": "Space", "object": "galleryTvCardHold", "repeat": 1},
  $(wait_for "select 2 hold 3"),
  {"key": "Select", "object": "galleryTvCardHold"},
  $(wait_for "select 3 hold 3"),
  {"key": "Down", "object": "galleryTvCardHold"},
  {"settle": true},
  {"tree": "$work/tree.json"},
  {"screenshot": "$work/keys.png"},
  {"key": "End", "object": "galleryTvFieldInput"},
  {"key": "Left", "object": "galleryTvFieldInput"},
  {"key": "Right"},
  {"tree": "$work/field-inside.json"},
  {"key": "Right"},
  {"tree": "$work/field-left.json"},
  {"key": "Select", "object": "galleryTvFieldInput"},
  {"settle": true},
  {"tree": "$work/field-reopened.json"},
  {"key": "Left", "object": "galleryTvCodeInput"},
  {"key": "Right"},
  {"tree": "$work/code-left.json"}
]
STEPS
"$host" --app "$app" --core "$core" --tunnel standin --state-dir "$state" --route /splash --layout tv --headless \
  --steps "$work/steps.json" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "FAIL: host exited $?"; grep -h "TestDrive" "$work/out.txt" "$work/err.txt"; tail -20 "$work/err.txt"; exit 1; }
python3 - "$work/tree.json" <<'PY'
import json, sys
tree = json.load(open(sys.argv[1]))
texts = {o["objectName"]: o.get("text") for o in tree["objects"]}
# A key that is not OK neither selects nor holds.
card = texts.get("galleryTvCardHoldText")
assert card == "select 3 hold 3", card
PY
# The TV text field: the arrows move its cursor inside the text and leave it at the end; select
# drops the focus and takes it again. A field that keeps its cursor at the end lets Right leave
# at once after a Left.
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
def focused(tree, name):
    return [o.get("activeFocus") for o in json.load(open(f"{work}/{tree}.json"))["objects"] if o["objectName"] == name] == [True]
assert focused("field-inside", "galleryTvFieldInput"), "Left and Right inside the text left the field"
assert not focused("field-left", "galleryTvFieldInput"), "Right at the end of the text kept the focus"
assert focused("field-reopened", "galleryTvFieldInput"), "select did not take the focus back"
assert not focused("code-left", "galleryTvCodeInput"), "the cursor did not stay at the end of the code"
PY

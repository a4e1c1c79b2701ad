#!/usr/bin/env bash
# The shared input pieces of the TV and sign-in pages in their gallery, headless through
# tavo-host on the scripted fake core, driven by keys: the six-cell code entry (a pasted
# "12a3 45 67" leaves 123456 and completes once, a deleted digit reports five and does not
# complete, a click inside the digits leaves the caret at the end), the TV search field (left
# moves the caret inside a text and leaves the field only from its start or when empty, right
# only from the end; Return submits; the select key keeps the focus), the QR renewal line (an
# expired one is an empty box), the focus card (its ring while focused, Return taps it) and the
# library's search field (the clear button while focused with text, else the shortcut chip; the
# cancel button while focused or holding text; a locked field takes no input).
# TV_INPUTS_SHOTS=<dir> keeps the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
shots="${TV_INPUTS_SHOTS:-$work}"
mkdir -m 700 "$work/g"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$work/g/preferences.json"
focused='[o["objectName"] for o in objs if o.get("activeFocus") and o["objectName"] in ("galleryCodeInput", "gallerySearchInput", "galleryLeft", "galleryRight", "galleryFocusCard")]'
LAYOUT=tv ROUTE=/splash drive g settings.json "[
  {\"settle\": true},
  {\"tree\": \"$work/g0.json\"},
  {\"key\": \"12a3 45 67\", \"object\": \"galleryCodeInput\"},
  {\"settle\": true}, {\"tree\": \"$work/g1.json\"},
  {\"screenshot\": \"$shots/tv-inputs-code.png\"},
  {\"key\": \"Backspace\"},
  {\"settle\": true}, {\"tree\": \"$work/g2.json\"},
  {\"click\": \"galleryCodeCell\"},
  {\"key\": \"9\"},
  {\"settle\": true}, {\"tree\": \"$work/g3.json\"},
  {\"key\": \"abc\", \"object\": \"gallerySearchInput\"},
  {\"key\": \"Left\"}, {\"settle\": true}, {\"tree\": \"$work/s1.json\"},
  {\"key\": \"Left\"}, {\"key\": \"Left\"}, {\"settle\": true}, {\"tree\": \"$work/s2.json\"},
  {\"key\": \"X\"}, {\"settle\": true}, {\"tree\": \"$work/s3.json\"},
  {\"key\": \"Left\"}, {\"settle\": true}, {\"tree\": \"$work/s4.json\"},
  {\"key\": \"Left\"}, {\"settle\": true}, {\"tree\": \"$work/s5.json\"},
  {\"key\": \"Right\"}, {\"settle\": true}, {\"key\": \"Select\"}, {\"settle\": true}, {\"tree\": \"$work/s6.json\"},
  {\"key\": \"Return\"}, {\"settle\": true}, {\"tree\": \"$work/s7.json\"},
  {\"screenshot\": \"$shots/tv-inputs-search.png\"},
  {\"key\": \"ab\", \"object\": \"galleryAppInput\"},
  {\"settle\": true}, {\"tree\": \"$work/a1.json\"},
  {\"screenshot\": \"$shots/app-search-typed.png\"},
  {\"key\": \"Space\", \"object\": \"galleryLeft\"},
  {\"settle\": true}, {\"tree\": \"$work/a2.json\"},
  {\"key\": \"c\", \"object\": \"galleryAppInput\"},
  {\"click\": \"appSearchClear\"},
  {\"settle\": true}, {\"tree\": \"$work/a3.json\"},
  {\"click\": \"appSearchCancel\"},
  {\"key\": \"zz\", \"object\": \"galleryLockedInput\"},
  {\"settle\": true}, {\"tree\": \"$work/a4.json\"},
  {\"key\": \"Return\", \"object\": \"galleryFocusCard\"},
  {\"settle\": true}, {\"tree\": \"$work/c1.json\"},
  {\"screenshot\": \"$shots/tv-inputs-card.png\"}
]" TAVO_UI_SCENE=kit/TvInputsGallery.qml TAVO_UI_WINDOW=1280x720 || fail=1
check "$work/g0.json" '
assert one("galleryCountdown")["text"] == "New code in 2:06"
assert one("galleryCountdown")["rect"][2] > 60, one("galleryCountdown")["rect"]
r = one("galleryCountdownExpired")["rect"]
assert r[2] == 0 and r[3] == 0, r
assert len([o for o in objs if o["objectName"] == "galleryCodeCell"]) == 6
' || fail=1
check "$work/g1.json" '
assert text("galleryCodeInput") == "123456", text("galleryCodeInput")
assert text("galleryCodeLog") == "edits 123456 completed 1", text("galleryCodeLog")
' || fail=1
check "$work/g2.json" '
assert text("galleryCodeInput") == "12345", text("galleryCodeInput")
assert text("galleryCodeLog") == "edits 123456,12345 completed 1", text("galleryCodeLog")
' || fail=1
# The click on the first cell put the caret before the first digit; it went back to the end.
check "$work/g3.json" '
assert text("galleryCodeInput") == "123459", text("galleryCodeInput")
assert text("galleryCodeLog") == "edits 123456,12345,123459 completed 2", text("galleryCodeLog")
' || fail=1
check "$work/s1.json" 'f = '"$focused"'; assert f == ["gallerySearchInput"], f' || fail=1
check "$work/s2.json" 'f = '"$focused"'; assert f == ["gallerySearchInput"], f' || fail=1
# The caret stood at the start: the typed letter went in front.
check "$work/s3.json" 'assert text("gallerySearchInput") == "Xabc", text("gallerySearchInput")' || fail=1
check "$work/s4.json" 'f = '"$focused"'; assert f == ["gallerySearchInput"], f' || fail=1
check "$work/s5.json" 'f = '"$focused"'; assert f == ["galleryLeft"], f' || fail=1
check "$work/s6.json" 'f = '"$focused"'; assert f == ["gallerySearchInput"], f' || fail=1
check "$work/s7.json" 'assert text("gallerySearchLog") == "query Xabc submitted 1", text("gallerySearchLog")' || fail=1
check "$work/c1.json" '
assert text("galleryFocusCardTaps") == "taps 1", text("galleryFocusCardTaps")
rings = [o for o in objs if o["objectName"] == "focusCardRing"]
# 420 wide in the TV design, which the page frame scales to the window.
scale = one("tvDesignBox")["rect"][2] / 960
assert len(rings) == 1 and abs(rings[0]["rect"][2] - 420 * scale) < 0.5, (rings, scale)
' || fail=1

check "$work/a1.json" '
assert text("galleryAppInput") == "ab"
assert shown("appSearchClear") and not shown("galleryChip")
cancel = [o for o in objs if o["objectName"] == "appSearchCancel" and o["rect"][2] > 0]
assert len(cancel) == 1, cancel
' || fail=1
# Holding text without the focus: the chip, not the clear button; the cancel button stays.
check "$work/a2.json" '
assert shown("galleryChip") and not shown("appSearchClear")
chip = one("galleryChip")["rect"]
assert chip[2] >= 34 and chip[3] <= 40, chip
assert [o for o in objs if o["objectName"] == "appSearchCancel" and o["rect"][2] > 0]
' || fail=1
check "$work/a3.json" '
assert text("galleryAppInput") == "", text("galleryAppInput")
assert text("galleryAppLog") == "edits [ab][abc][] cancels 0", text("galleryAppLog")
' || fail=1
check "$work/a4.json" '
assert text("galleryAppLog").endswith("cancels 1"), text("galleryAppLog")
assert text("galleryLockedInput") == "fixed", text("galleryLockedInput")
' || fail=1

# An empty search field lets left and right go at once.
mkdir -m 700 "$work/e"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$work/e/preferences.json"
LAYOUT=tv ROUTE=/splash drive e settings.json "[
  {\"settle\": true},
  {\"key\": \"Right\", \"object\": \"gallerySearchInput\"}, {\"settle\": true}, {\"tree\": \"$work/e1.json\"}
]" TAVO_UI_SCENE=kit/TvInputsGallery.qml TAVO_UI_WINDOW=1280x720 || fail=1
check "$work/e1.json" 'f = '"$focused"'; assert f == ["galleryRight"], f' || fail=1
exit $fail

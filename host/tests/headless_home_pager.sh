#!/usr/bin/env bash
# The phone and desktop home's small pieces headless through tavo-host on the scripted fake
# core: the lane pager settling when a scroll starts inside a page it is still moving away
# from, the region search bar's "Ctrl K" hint (desktop only; the clear button instead while
# the focused field holds text; two letters typed and deleted give the normal list back;
# Escape clears a field holding text even over a raised sheet, and passes on from an empty
# one), and
# the removable live-traffic card (the back key in edit mode ends it and stays on the home;
# with the desktop's animations off edit mode does not wobble). HOME_PAGER_SHOTS=<dir> keeps
# the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
shots="${HOME_PAGER_SHOTS:-$work}"
wait_prop() { printf '{"wait_text": {"object": "%s", "property": "%s", "text": "%s", "timeout_ms": 60000}}' "$1" "$2" "$3"; }

# ---- the pager: the sheet fully open on the regions page; a tap on "My apps" starts the
# slide, and a scroll that starts in the regions list before it ends settles on the regions.
# The animations' clock is held from the tap and moved on 30 ms (a third of the way over), so
# the scroll starts inside the half-turned regions page however slow the machine is ----
signed_in "$work/pager"
LAYOUT=mobile drive pager sheet.json "[
  $(wait_text sheetStop 'middle'),
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": -420, \"ms\": 200, \"moves\": 10}},
  $(wait_text sheetStop 'open'),
  $(wait_text regionTitle_de 'Germany'),
  {\"settle\": true},
  {\"tree\": \"$work/p0.json\"},
  {\"animation_clock\": \"hold\"},
  {\"click\": \"laneTabApps\"},
  {\"animation_clock\": 30},
  {\"wait_text\": {\"object\": \"lanePager\", \"property\": \"position\", \"matches\": \"0\\\\.[1-4][0-9]*\", \"timeout_ms\": 10000}},
  {\"drag\": {\"object\": \"regionList\", \"dy\": -160, \"ms\": 160, \"moves\": 8}},
  {\"animation_clock\": \"run\"},
  $(wait_text lanePagerState 'page 0 active 0 settles 1'),
  {\"tree\": \"$work/p1.json\"},
  {\"screenshot\": \"$shots/home-pager-settled.png\"},
  {\"click\": \"laneTabApps\"},
  $(wait_prop lanePager position 1),
  {\"settle\": true},
  {\"tree\": \"$work/p2.json\"},
  {\"screenshot\": \"$shots/home-pager-apps.png\"}
]" TAVO_UI_WINDOW=390x844 || fail=1
check "$work/p0.json" 'assert text("lanePagerState") == "page 0 active 0 settles 0", text("lanePagerState")' || fail=1
check "$work/p1.json" '
assert text("lanePagerState") == "page 0 active 0 settles 1", text("lanePagerState")
thumb, tabs = one("laneTabThumb")["rect"], one("laneTabs")["rect"]
assert abs(thumb[0] - tabs[0]) < 1, (thumb, tabs)
assert shown("regionList")
' || fail=1
# A tap with nothing moving: the pages slide over and the applications page is current.
check "$work/p2.json" '
assert text("lanePagerState") == "page 1 active 1 settles 1", text("lanePagerState")
assert shown("homeSkeinsList")
' || fail=1

# ---- the region search bar ----
signed_in "$work/search"
drive search regions.json "[
  $(wait_text connectLabel Connect),
  $(wait_text regionFigure_jp '35 ms'),
  {\"tree\": \"$work/r0.json\"},
  {\"screenshot\": \"$shots/region-search-hint.png\"},
  {\"key\": \"ja\", \"object\": \"regionSearchInput\"},
  $(wait_text regionTitle_jp 'Japan'),
  {\"settle\": true},
  {\"tree\": \"$work/r1.json\"},
  {\"screenshot\": \"$shots/region-search-typed.png\"},
  {\"key\": \"Backspace\"}, {\"key\": \"Backspace\"},
  {\"settle\": true},
  {\"tree\": \"$work/r2.json\"},
  {\"key\": \"de\", \"object\": \"regionSearchInput\"},
  {\"settle\": true},
  {\"key\": \"Escape\"},
  $(wait_text regionTitle_de 'Germany'),
  {\"tree\": \"$work/r3.json\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/r0.json" '
assert one("searchShortcutHint")["text"] == "Ctrl K"
hint, field = one("searchShortcutHint")["rect"], one("regionSearch")["rect"]
# 10 points inside the field, whose box is inset 16 from the header
assert abs((hint[0] + hint[2]) - (field[0] + field[2] - 16 - 10)) < 1, (hint, field)
assert not shown("appSearchClear")
' || fail=1
check "$work/r1.json" '
assert rows() == ["jp"], rows()
assert shown("appSearchClear") and not shown("searchShortcutHint")
' || fail=1
# Both letters deleted: the search section is gone; the focused empty field shows the selector's
# hint, as before the first letter, and the hint of the shortcut is back.
check "$work/r2.json" '
assert text("regionSearchInput") == ""
assert shown("searchHint") and rows() == [] and not shown("noResultsTitle"), rows()
assert shown("searchShortcutHint") and not shown("appSearchClear")
' || fail=1
# Escape in a field holding text clears it and leaves it: the whole list is back at once.
check "$work/r3.json" '
assert text("regionSearchInput") == "", text("regionSearchInput")
assert not one("regionSearchInput")["activeFocus"], "the field kept the focus"
assert not shown("searchHint") and rows()[:2] == ["intelligent", "de"] and "jp" in rows(), rows()
' || fail=1
# The phone layout offers no keyboard shortcut: the raised sheet's region list has no hint.
signed_in "$work/phone"
LAYOUT=mobile drive phone sheet.json "[
  $(wait_text sheetStop 'middle'),
  {\"drag\": {\"object\": \"sheetHandle\", \"dy\": -420, \"ms\": 200, \"moves\": 10}},
  $(wait_text sheetStop 'open'),
  $(wait_text regionTitle_de 'Germany'),
  {\"tree\": \"$work/r4.json\"},
  {\"key\": \"ja\", \"object\": \"regionSearchInput\"},
  {\"settle\": true},
  {\"key\": \"Escape\"},
  {\"settle\": true},
  {\"tree\": \"$work/r5.json\"},
  {\"key\": \"Escape\"},
  $(wait_text sheetStop 'middle' 10000),
  {\"tree\": \"$work/r6.json\"}
]" TAVO_UI_WINDOW=390x844 || fail=1
check "$work/r4.json" 'assert shown("regionSearch") and not shown("searchShortcutHint")' || fail=1
# Escape in the field holding text clears it and leaves the raised sheet where it is; in the
# empty field it is not taken, and the home's back step lowers the sheet.
check "$work/r5.json" 'assert text("regionSearchInput") == "" and text("sheetStop") == "open", (text("regionSearchInput"), text("sheetStop"))' || fail=1
check "$work/r6.json" 'assert text("sheetStop") == "middle"' || fail=1

# ---- the removable card ----
wait_phone='{"wait_text": {"object": "statusText", "text": "Tap to start", "timeout_ms": 60000}}, {"settle": true}'
trees() { local p="$1" i; for i in 1 2 3 4 5 6; do printf '{"tree": "%s-%s.json"}, {"sleep_ms": 37},' "$p" "$i"; done; }
card_rects='
import json, sys
rects = []
for i in range(1, 7):
    t = json.load(open(base + "-" + str(i) + ".json"))
    rects.append([o for o in t["objects"] if o["objectName"] == "liveTrafficCard"][0]["rect"])
'
# The back key (Alt+Left) in edit mode ends it; the home stays.
signed_in "$work/card" tok-frame
LAYOUT=mobile ROUTE=/splash drive card settings.json "[$wait_phone,
  {\"tree\": \"$work/k0.json\"},
  {\"click\": \"liveTrafficCardArea\", \"button\": \"right\"}, {\"settle\": true},
  $(trees "$work/kw")
  {\"screenshot\": \"$shots/home-card-editing.png\"},
  {\"key\": \"Left\", \"modifiers\": \"Alt\"}, {\"settle\": true},
  {\"tree\": \"$work/k2.json\"}
]" || fail=1
check "$work/kw-1.json" 'assert one("liveTrafficFrame")["checked"] is True and shown("liveTrafficRemove")' || fail=1
check "$work/k0.json" "base = '$work/kw'
$card_rects
rest = one('liveTrafficCard')['rect']
assert any(r != rest for r in rects), ('no wobble', rects, rest)" || fail=1
check "$work/k2.json" '
assert tree["location"] == "/home", tree["location"]
assert one("liveTrafficFrame")["checked"] is False and not shown("liveTrafficRemove")
assert shown("liveTrafficCard")
' || fail=1
# The desktop's animations switched off: edit mode, and the card stands still.
signed_in "$work/still" tok-frame
mkdir -p "$work/cfg/glib-2.0/settings"
printf '[org/gnome/desktop/interface]\nenable-animations=false\n' > "$work/cfg/glib-2.0/settings/keyfile"
LAYOUT=mobile ROUTE=/splash drive still settings.json "[$wait_phone,
  {\"tree\": \"$work/m0.json\"},
  {\"click\": \"liveTrafficCardArea\", \"button\": \"right\"}, {\"settle\": true},
  $(trees "$work/mw")
  {\"screenshot\": \"$shots/home-card-still.png\"}
]" GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME="$work/cfg" || fail=1
check "$work/mw-1.json" 'assert one("liveTrafficFrame")["checked"] is True and shown("liveTrafficRemove")' || fail=1
check "$work/m0.json" "base = '$work/mw'
$card_rects
rest = one('liveTrafficCard')['rect']
assert all(r == rest for r in rects), ('wobbling', rects, rest)" || fail=1
exit $fail

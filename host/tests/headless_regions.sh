#!/usr/bin/env bash
# The region list of the home's mode panel through tavo-host on the scripted fake core: the
# figures of the speed test (35 ms, 80 ms, an amber 450 ms, a timeout after 12 s, none for a
# region without nodes), the sections and the side index, the search (hint, match, no match),
# and a pick that selects the region and connects. Every step waits for what it checks.
# REGION_SHOTS=<dir> keeps the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"

LAYOUT=${LAYOUT:-desktop}

# Safe mode: the figures arrive row by row; the slow one ends as a timeout.
signed_in "$work/list"
drive list regions.json "[
  $(wait_text connectLabel Connect),
  $(wait_text regionFigure_jp '35 ms'),
  $(wait_text regionFigure_de '80 ms'),
  $(wait_text regionFigure_at '450 ms'),
  $(wait_text regionFigure_fr 'Timeout' 90000),
  {\"tree\": \"$work/list.json\"},
  {\"screenshot\": \"$work/regions-list.png\"},
  {\"key\": \"Escape\", \"object\": \"regionSearchInput\"},
  $(wait_text searchHint 'Search by country or region name'),
  {\"tree\": \"$work/hint.json\"},
  {\"key\": \"ja\", \"object\": \"regionSearchInput\"},
  $(wait_text regionTitle_jp 'Japan'),
  {\"tree\": \"$work/match.json\"},
  {\"screenshot\": \"$work/regions-search.png\"},
  {\"key\": \"zz\", \"object\": \"regionSearchInput\"},
  $(wait_text noResultsTitle 'No results for “jazz”'),
  {\"tree\": \"$work/nomatch.json\"},
  {\"screenshot\": \"$work/regions-nomatch.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/list.json" '
assert text("locationTitle") == "Location", text("locationTitle")
# Auto first, then the favourite, then every other region A-Z; Direct is not in the global lane.
order = rows()
assert order[:2] == ["intelligent", "de"], order
assert order[2:] == sorted(order[2:]) and "direct" not in order, order
assert [o["text"] for o in by_y("regionHeaderTitle")] == ["Favourites", "All locations"]
assert text("regionTitle_intelligent") == "Fastest location"
assert not shown("regionFigure_it") and not shown("regionLoading_it"), "a region without nodes shows a figure"
for name in ("regionFigure_jp", "regionFigure_de", "regionFigure_at", "regionFigure_fr"):
    assert shown(name)
left, right = one("connectPanel")["rect"], one("rightPane")["rect"]
assert right[0] >= 340 - 10 - 0.5 and left[0] + left[2] <= right[0] + 10.5, (left, right)
assert one("connectPanel")["rect"][2] == 380 - 48, one("connectPanel")["rect"]  # 24 at the sides
assert shown("regionIndex")
# Each section is one rounded group: a hairline inset 72 follows every row but its last, so
# the lone Auto and favourite rows have none.
dividers = [o["rect"] for o in objs if o["objectName"] == "groupedRowDivider"]
def divider(code):
    r = one("regionRow_" + code)["rect"]
    return [d for d in dividers if abs(d[1] - (r[1] + 60)) < 1 and r[0] <= d[0] < r[0] + r[2]]
assert not divider("intelligent") and not divider("de"), (divider("intelligent"), divider("de"))
for code in order[2:-1]:
    r, d = one("regionRow_" + code)["rect"], divider(code)
    assert len(d) == 1 and abs(d[0][0] - (r[0] + 16 + 72)) < 1, (code, r, d)
    # ... and drawn: the rows stand half a pixel off whole pixels every other row.
    import math
    x, y, w, h = d[0]
    band = [x + 10, math.floor(y), w - 20, max(1, math.ceil(y + h) - math.floor(y))]
    assert brightest("'"$work/regions-list.png"'", band) >= 45, (code, "hairline not drawn", d[0])
' || fail=1
check "$work/hint.json" 'assert rows() == [], rows()' || fail=1
check "$work/match.json" '
assert rows() == ["jp"], rows()
# The lone match is both the first and the last row of its group: no hairline under it.
r = one("regionRow_jp")["rect"]
assert not [o for o in objs if o["objectName"] == "groupedRowDivider" and r[1] <= o["rect"][1] <= r[1] + r[3]]
' || fail=1
check "$work/nomatch.json" '
assert rows() == [], rows()
assert text("noResultsHint") == "Try a different keyword."
' || fail=1
python3 - "$work/list-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
probes = [c["target"] for c in calls if c["call"] == "probe_start"]
# One run over the five regions with nodes (the one without is never probed).
# The slow endpoint gets its second attempt at 4 s; nothing is probed more than twice.
assert len(set(probes)) == 5 and all(probes.count(p) <= 2 for p in probes), probes
assert any(c["call"] == "refresh" for c in calls), "direct addresses not refreshed first"
PY

# A pick: Japan is selected in the global lane and, disconnected, the home connects. The
# window is 720 wide with the sidebar hidden: two panes, the left one 380 wide.
signed_in "$work/pick"
printf '{"tavoapp.com.tavo.cc/token": "tok-regions", "tavoapp.com.tavo.cc/desktopSidebarHidden": true}' > "$work/pick/preferences.json"
drive pick regions.json "[
  $(wait_text connectLabel Connect),
  $(wait_text regionFigure_jp '35 ms'),
  {\"click\": \"regionTitle_jp\"},
  $(wait_text connectLabel Disconnect),
  {\"tree\": \"$work/pick.json\"},
  {\"screenshot\": \"$work/regions-picked.png\"}
]" TAVO_UI_WINDOW=720x720 || fail=1
check "$work/pick.json" '
assert one("connectPanel")["rect"][2] == 380 - 48, one("connectPanel")["rect"]  # 24 at the sides
assert one("rightPane")["rect"][0] == 380 - 10, one("rightPane")["rect"]
assert text("routeChipText") == "Japan", text("routeChipText")
' || fail=1
python3 - "$work/pick-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
names = [c["call"] for c in calls]
sel = [c for c in calls if c["call"] == "select"]
assert len(sel) == 1 and sel[0]["code"] == "jp" and sel[0]["lane"] == 0, sel
assert names.index("select") < names.index("connect"), names
PY

# The phone home: the mode dock stands whole above the tab bar.
signed_in "$work/phone"
LAYOUT=mobile drive phone regions.json "[
  $(wait_text statusText 'Tap to start'),
  {\"tree\": \"$work/phone.json\"},
  {\"screenshot\": \"$work/phone-home.png\"}
]" TAVO_UI_WINDOW=390x844 || fail=1
check "$work/phone.json" '
dock, bar = one("modeDock")["rect"], one("glassDockBar")["rect"]
assert dock[1] + dock[3] <= bar[1], ("the mode dock is under the tab bar", dock, bar)
' || fail=1

for p in "$work"/*.png; do
  head -c 8 "$p" | od -An -c | grep -q 'P   N   G' || { echo "FAIL: $p is no PNG"; fail=1; }
done
if [ -n "${REGION_SHOTS:-}" ]; then mkdir -p "$REGION_SHOTS" && cp "$work"/*.png "$REGION_SHOTS"/; fi
exit $fail

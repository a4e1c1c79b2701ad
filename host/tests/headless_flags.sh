#!/usr/bin/env bash
# Every region shows its country's flag, through tavo-host on the scripted fake core: the
# United Kingdom (by "gb" and by "uk"), Canada and Singapore draw the system's flags (Debian's
# iso-flags-svg), loaded, in the desktop region list and on the TV's region page; a code no
# country has ("zz") draws the neutral flag mark on the TV, never its code as text.
set -u
source "$(dirname "$0")/headless_lib.sh"
shots="${FLAG_SHOTS:-$work}"
python3 - "$scripts/sheet.json" > "$work/flags.json" <<'PY'
import json, sys
base = json.load(open(sys.argv[1]))
regions = [{"code": c, "name": n, "transName": n, "nodes": [{"name": c + "-1", "nodes": [{"type": "h2", "addr": "10.0.0.%d:443" % (i + 1)}]}]}
           for i, (c, n) in enumerate([("gb", "United Kingdom"), ("ca", "Canada"), ("sg", "Singapore"), ("uk", "Britain"), ("zz", "Nowhere")])]
base["slots"]["vpn_init"]["snapshot"]["catalog"]["global"] = regions
base["slots"]["vpn_init"]["snapshot"]["catalog"]["foreign"] = regions
print(json.dumps(base))
PY
scripts="$work"
wait_prop() { printf '{"wait_text": {"object": "%s", "property": "%s", "text": "%s", "timeout_ms": %s}}' "$1" "$2" "$3" "${4:-60000}"; }

signed_in "$work/desktop"
ROUTE=/home drive desktop flags.json "[
  $(wait_prop regionCard_zz visible true), {\"sleep_ms\": 500},
  {\"tree\": \"$work/desktop-tree.json\"}, {\"screenshot\": \"$shots/flags-desktop.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
signed_in "$work/tv"
LAYOUT=tv ROUTE="/node_select?lane=global" drive tv flags.json "[
  $(wait_prop tvRegionCard_zz visible true), {\"sleep_ms\": 500},
  {\"tree\": \"$work/tv-tree.json\"}, {\"screenshot\": \"$shots/flags-tv.png\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
for layout in desktop tv; do
  check "$work/$layout-tree.json" '
flags = {p["source"].rsplit("/", 1)[-1]: p for p in pictures() if p["source"].startswith("file:///usr/share/iso-flags-svg/")}
for want in ("gb.svg", "ca.svg", "sg.svg"):
    assert want in flags, (want, "not shown", sorted(flags))
    assert flags[want]["status"] == 1, (want, "did not load", flags[want])
pictures_loaded()
assert not [o for o in objs if o.get("text") in ("zz", "gb", "ca", "sg", "uk")], "a flag shows its code as text"
' || { echo "FAIL: $layout flags"; fail=1; }
done
# On the desktop list too the code without a flag draws its fallback mark (the fallback loaded
# in its row), never an empty box, and a country with a flag draws no fallback.
check "$work/desktop-tree.json" '
def inside(box, r): return box[0] <= r[0] and r[0] + r[2] <= box[0] + box[2] and box[1] <= r[1] and r[1] + r[3] <= box[1] + box[3]
fallbacks = [o for o in objs if o["objectName"] == "flagFallback" and o.get("loaderStatus") == 1]
for code, want in (("zz", 1), ("gb", 0), ("ca", 0)):
    card = one("regionCard_" + code)["rect"]
    got = [o["rect"] for o in fallbacks if inside(card, o["rect"])]
    assert len(got) == want, (code, "fallback marks", got)
' || { echo "FAIL: the desktop fallback mark"; fail=1; }
check "$work/tv-tree.json" '
card, marks = one("tvRegionCard_zz")["rect"], [o["rect"] for o in objs if o["objectName"] == "flagNeutralMark"]
inside = [m for m in marks if card[0] <= m[0] and m[0] + m[2] <= card[0] + card[2] and card[1] <= m[1] and m[1] + m[3] <= card[1] + card[3]]
assert len(inside) == 1, ("the region without a flag shows no neutral mark", card, marks)
' || { echo "FAIL: the neutral mark"; fail=1; }
exit $fail

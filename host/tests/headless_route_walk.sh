#!/usr/bin/env bash
# Every route of App's route table, walked in one layout and one reading direction through
# tavo-host on the scripted fake core, signed in: desktop (1120x720), narrow (a 719x720 desktop
# window), mobile (390x844) or tv (1920x1080); ltr (English), rtl (Arabic), th (Thai) or zh
# (Chinese). On each page, as
# the object tree lists them:
# - every control (an item that takes a press) lies inside the window, and a press at the
#   centre of its shown part reaches it rather than something lying over it;
# - no two controls overlap, unless one holds the other (a button on a card); scroll areas and
#   the title bar's drag area, which gives way to the controls beneath it, are no controls;
# - no shown text is a raw localisation key, and every character of a shown text has a glyph
#   in some font (none is drawn as an empty box), and each text is drawn in the family it
#   asks for (the kit's bundled Barlow in its weight), not a fallback;
# - no two shown texts are drawn over each other (by their ink);
# - every shown picture loaded;
# - the route's page loaded (its loader ready) at the route's own location;
# - a toast shown over the page leaves the page's title readable (it stands below the header)
#   and stands beside the desktop sidebar, not over it;
# - the kit header's title starts at one place on every page of the layout (a tab root without
#   a back control included) and its actions stand on the title's line;
# - the section headers of a page start at one place.
# Each finding names the route; all routes are walked before the check fails.
#   headless_route_walk.sh HOST APP CORE SCRIPTS LAYOUT ltr|rtl|th|zh [SHOTS_DIR]
set -u
source "$(dirname "$0")/headless_lib.sh"
layout="$5" direction="$6" shots="${7:-$work}"
mkdir -p "$shots"
case "$layout" in
  desktop) window=1120x720; mode=desktop ;;
  narrow) window=719x720; mode=desktop ;;
  mobile) window=390x844; mode=mobile ;;
  tv) window=1920x1080; mode=tv ;;
  *) echo "unknown layout $layout"; exit 2 ;;
esac
# Besides English and Arabic, two languages of their own scripts: Thai (marks above and below
# the line, long words) and Chinese (traditional, as the pack is).
country_pref=""
case "$direction" in
  ltr) language=en ;;
  rtl) language=ar ;;
  th) language=th ;;
  zh) language=zh; country_pref=', "tavoapp.i18n_country_code": "TW"' ;;
  *) echo "unknown direction $direction"; exit 2 ;;
esac
locale_dir="$(cd "$(dirname "$0")/../../ui/assets/locale" && pwd)"

state() {
  mkdir -p -m 700 "$work/$1"
  printf '{"tavoapp.com.tavo.cc/token": "tok-headless", "tavoapp.com.tavo.cc/userId": 42, "tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "%s"%s, "tavoapp.com.tavo.cc/needHomeFirstAnimation": false}' "$language" "$country_pref" > "$work/$1/preferences.json"
}

# The route table as App reads it.
state table
LAYOUT=$mode drive table sheet.json "[{\"tree\": \"$work/table.json\"}]" TAVO_UI_WINDOW=$window || exit 1
# Each route with its path parameters filled in; the splash (App's start) is walked first.
python3 - "$work/table.json" "$layout" > "$work/routes.txt" <<'PY' || exit 1
import json, sys
routes = json.load(open(sys.argv[1]))["routes"]
samples = {"/acknowledgement/:package": ["/acknowledgement/asio"], "/protocol/:name": ["/protocol/terms_of_service"],
           "/login/:type/:step": ["/login/email/1", "/login/email/2"]}
# The TV's own pages, which only the TV home leads to, are walked on the TV.
tv_only = {"/node_select", "/tv_apps", "/tv_apps/add"}
out = []
for r in routes:
    if r in tv_only and sys.argv[2] != "tv": continue
    if ":" in r:
        assert r in samples, ("a route with parameters this check does not fill in", r)
        out += samples[r]
    else:
        out.append(r)
out.sort(key=lambda r: r != "/splash")
# Each with the location it stays at: the splash leads home; every other route stays (the VPN
# configuration prompt too: the host takes its permission request and leaves it unanswered, as
# while the system's dialog is open).
leads = {"/splash": "/home"}
# A page whose content comes after the page itself (a file read in the background) is read
# once that content shows.
content = {"/acknowledgement/asio": "licenceText", "/add_vpn_config": "vpnConfigAllowTitle"}
print("\n".join(f"{r} {leads.get(r, r)} {content.get(r, '')}".rstrip() for r in out))
PY
# Each route is read once App is at the location the route stays at, its page loaded, and
# nothing moves on it (animations without end aside). A wait that runs out fails the drive but
# the routes after it are still walked and checked.
steps=""
i=0
while read -r route stays content; do
  steps="$steps{\"link\": \"$route\"}, {\"wait_location\": {\"location\": \"$stays\", \"timeout_ms\": 20000}}, "
  [ -z "$content" ] || steps="$steps{\"wait_text\": {\"object\": \"$content\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 20000}}, "
  steps="$steps{\"settle\": {\"timeout_ms\": 20000}}, {\"tree\": \"$work/route-$i.json\"}, {\"screenshot\": \"$shots/walk-$layout-$direction-$i.png\"}, "
  i=$((i + 1))
done < "$work/routes.txt"
state walk
walked=0
printf '{"requestVpnPermission": {"never": true}}' > "$work/answers.json"
HOST_ARGS="--host-answers $work/answers.json" LAYOUT=$mode drive walk sheet.json "[{\"wait_location\": {\"location\": \"/home\", \"timeout_ms\": 20000}}, {\"settle\": {\"timeout_ms\": 20000}}, ${steps%, }]" TAVO_UI_WINDOW=$window || walked=1

python3 - "$work" "$window" "$locale_dir/en.arb" "$layout-$direction" "$shots" <<'PY'
import json, sys
work, window, en_path, run, shots = sys.argv[1:6]
w, h = [int(v) for v in window.split("x")]
en = json.load(open(en_path))
keys = {k for k, v in en.items() if not k.startswith("@") and isinstance(v, str) and v != k}
walked = [line.split()[:2] for line in open(f"{work}/routes.txt").read().splitlines()]
routes = [route for route, _ in walked]
# Not controls: scroll areas and drag surfaces (a sheet's header, the mode dock's background:
# they hold controls), items whose own shape decides where they take a press (the title bar's
# drag area), the window's resize edges, which lie over the window's rim on purpose, and the
# notice card (a toast stands over the page for its few seconds, where it is placed); a page's
# background, which only takes the focus off its fields, is a surface too.
def surface(c):
    return (c["scroll"] or c["masked"] or any(k.startswith("DragArea_") for k in c["kinds"])
            or c["name"] == "pageBackground")
def control(c):
    return not surface(c) and not c["name"].startswith("windowEdge")
def toast(name): return name.startswith("toastCard")
def at_rim(v): return v[0] <= 0.5 or v[1] <= 0.5 or v[0] + v[2] >= w - 0.5 or v[1] + v[3] >= h - 0.5
def inter(a, b):
    x0, y0 = max(a[0], b[0]), max(a[1], b[1])
    x1, y1 = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    return x1 - x0 > 0.5 and y1 - y0 > 0.5
def holds(a, b):
    return a[0] <= b[0] + 0.5 and a[1] <= b[1] + 0.5 and a[0] + a[2] >= b[0] + b[2] - 0.5 and a[1] + a[3] >= b[1] + b[3] - 0.5
def r(v): return [round(x) for x in v]
def cut(a, b):
    x0, y0 = max(a[0], b[0]), max(a[1], b[1])
    x1, y1 = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    return [x0, y0, x1 - x0, y1 - y0] if x1 - x0 > 1 and y1 - y0 > 1 else None
generic = {"monospace", "sans-serif", "serif"}
findings = []
title_starts = {}
for i, (route, stays) in enumerate(walked):
    try:
        tree = json.load(open(f"{work}/route-{i}.json"))
    except OSError:
        findings.append((route, "no object tree"))
        continue
    where = f'{route} ({tree["page"]}, walk-{run}-{i}.png)'
    if tree["location"].split("?")[0] != stays:
        findings.append((where, f'the route shows {tree["location"]}, not {stays}'))
    loaders = [o for o in tree["objects"] if o["objectName"] in ("pageLoader", "branchHome", "branchShare", "branchSettings")]
    if not loaders or any(o.get("loaderStatus") != 1 for o in loaders):
        findings.append((where, f'the page did not load: {[(o["objectName"], o.get("loaderStatus")) for o in loaders]}'))
    controls = [c for c in tree["controls"] if (c["opacity"] > 0.01 or c["reached"]) and not toast(c["name"])]
    for c in controls:
        if c["name"].startswith("windowEdge"): continue
        x, y, cw, ch = c["rect"]
        if x < -0.5 or y < -0.5 or x + cw > w + 0.5 or y + ch > h + 0.5:
            findings.append((where, f'{c["name"]} {r(c["rect"])} runs outside the window'))
        cover, cover_rect = c.get("coveredBy", ""), c.get("coveredRect")
        # Covered is a fault unless what lies over the centre is a control the item holds (a
        # button on a card), a notice, or a resize edge over a control at the window's rim; a
        # control scrolled half out of its list is pressed once scrolled in.
        excused = (toast(cover) or (cover.startswith("windowEdge") and at_rim(c["rect"]))
                   or (cover_rect and holds(c["rect"], cover_rect) and cover_rect != c["rect"])
                   or c["rect"][2] < c["full"][2] / 2 or c["rect"][3] < c["full"][3] / 2)
        if not c["reached"] and not surface(c) and not excused:
            findings.append((where, f'{c["name"]} {r(c["rect"])} is covered by {c.get("coveredBy", "nothing that takes the press")}'))
    own = [c for c in controls if control(c)]
    for a in range(len(own)):
        for b in range(a + 1, len(own)):
            ca, cb = own[a], own[b]
            ra, rb = ca["rect"], cb["rect"]
            if inter(ra, rb) and not holds(ra, rb) and not holds(rb, ra):
                findings.append((where, f'{ca["name"]} {r(ra)} overlaps {cb["name"]} {r(rb)}'))
    # The page's title: the kit header's, or the page's own heading.
    titles = [o for o in tree["objects"] if o["objectName"] in ("pageTopBarTitle", "reportTitle", "shareTitle")
              and o.get("text") and "ink" in o and o["visibleRect"][2] > 1 and o["visibleRect"][3] > 1]
    # Where the header's title starts (its reading edge).
    rtl = tree["layoutDirection"] == "rtl"
    for t in (o for o in tree["objects"] if o["objectName"] == "pageTopBarTitle"):
        edge = t["rect"][0] + t["rect"][2] if rtl else t["rect"][0]
        title_starts.setdefault(round(edge), []).append(where)
    # The section headers' captions (the header's own text inside it) start at one place.
    starts = {}
    for hd in (o for o in tree["objects"] if o["objectName"].startswith("sectionHeader_") or o["objectName"] == "accountHeader"):
        for t in tree["texts"]:
            if t["text"] == hd.get("text") and "ink" in t and holds(hd["rect"], t["rect"]):
                starts.setdefault(round(t["ink"][0] + t["ink"][2] if rtl else t["ink"][0]), []).append(hd["objectName"])
    if len(starts) > 1:
        findings.append((where, f"the section headers start at {len(starts)} places: {sorted(starts.items())}"))
    sidebar = [o for o in tree["objects"] if o["objectName"] == "desktopSidebar" and o["rect"][2] > 1]
    for card in (o for o in tree["objects"] if toast(o["objectName"])):
        for bar in sidebar:
            if inter(card["rect"], bar["rect"]):
                findings.append((where, f'the toast {r(card["rect"])} lies over the sidebar {r(bar["rect"])}'))
        for t in titles:
            if inter(card["rect"], t["ink"]):
                findings.append((where, f'the toast {r(card["rect"])} covers the title "{t["text"]}" {r(t["ink"])}'))
    # No two texts share ink (by the part of each a person sees); a toast's texts stand over
    # the page for their few seconds and are left out.
    cards = [o["rect"] for o in tree["objects"] if toast(o["objectName"])]
    inked = []
    for t in tree["shownTexts"]:
        seen = cut(t["rect"], t["ink"]) if "ink" in t else None
        if seen and not any(holds(c, t["rect"]) for c in cards):
            inked.append((t, seen))
    for a in range(len(inked)):
        for b in range(a + 1, len(inked)):
            (ta, ia), (tb, ib) = inked[a], inked[b]
            if cut(ia, ib):
                findings.append((where, f'text {ta["objectName"]} {ta["text"][:30]!r} {r(ia)} overlaps text {tb["objectName"]} {tb["text"][:30]!r} {r(ib)}'))
    for t in tree["shownTexts"]:
        if t["text"] in keys:
            findings.append((where, f'{t["objectName"]} shows the raw key "{t["text"]}"'))
        if t.get("undrawn"):
            findings.append((where, f'{t["objectName"]} shows {t["text"][:40]!r} with characters no font draws: {t["undrawn"]!r}'))
        # A text is drawn in the family it asks for (a generic name aside); the kit's own Barlow
        # also in the weight asked for.
        if "family" in t and t["family"] not in generic and t["face"] != t["family"]:
            findings.append((where, f'{t["objectName"]} {t["text"][:40]!r} asks for "{t["family"]}" and is drawn in "{t["face"]}"'))
        elif t.get("family") == "Barlow" and t["faceWeight"] != t["weight"]:
            findings.append((where, f'{t["objectName"]} {t["text"][:40]!r} asks for Barlow {t["weight"]} and is drawn in weight {t["faceWeight"]}'))
    for p in tree.get("images", []):
        if p["status"] != 1:
            findings.append((where, f'picture {p["source"]} ({p["objectName"] or "unnamed"}) did not load: status {p["status"]}'))
# Every header's title starts at one place in the layout; another place is a header of another
# style.
if len(title_starts) > 1:
    for edge, pages in sorted(title_starts.items()):
        findings.append((f"a header title starts at {edge}", "; ".join(pages)))
for where, what in findings:
    print(f"FAIL: {run}: {where}: {what}")
print(f"{run}: {len(routes)} routes walked, {len(findings)} findings")
sys.exit(1 if findings else 0)
PY
[ $? -eq 0 ] && exit $walked
exit 1

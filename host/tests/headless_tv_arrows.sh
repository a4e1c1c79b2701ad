#!/usr/bin/env bash
# The TV remote's left and right keys follow the layout: in Arabic (laid out right to left) the
# right key moves the focus to the element on the right of the focused one on screen, the left
# key to the one on its left, as in English. Walked on the region page (cards moved through by
# their order, from the filter column into the grid and along its first row), on the home's
# top bar (the tabs' KeyNavigation) and on the settings page (its rows lead into the panel
# the way the panel lies). The focus outline goes round the focused control, once: a control
# that marks its own focus (the account row, a card, an application tile, a primary button, the
# search field, a capsule button) has no second outline.
#   headless_tv_arrows.sh HOST APP CORE SCRIPTS [SHOTS_DIR]
set -u
source "$(dirname "$0")/headless_lib.sh"
shots="${5:-$work}"
mkdir -p "$shots"

state() {  # NAME LANGUAGE
  mkdir -p -m 700 "$work/$1"
  printf '{"tavoapp.com.tavo.cc/token": "tok-headless", "tavoapp.i18n_follow_system": "false", "tavoapp.i18n_language_code": "%s", "tavoapp.com.tavo.cc/needHomeFirstAnimation": false}' "$2" > "$work/$1/preferences.json"
}

# press KEY TREE [OBJECT]: the key (on the object, focused first), then the object tree,
# saved as TREE-LANGUAGE.json.
press() { printf '{"key": "%s"%s}, {"settle": true}, {"tree": "%s"}' "$1" "${3:+, \"object\": \"$3\"}" "$work/$2-$lang.json"; }
# walk PAGE ROUTE READY STEPS [SCRIPT]: the steps on the TV page once its READY object shows,
# on the fake core's SCRIPT (sheet.json unless given).
walk() {
  state "$1-$lang" "$lang"
  ROUTE="$2" LAYOUT=tv drive "$1-$lang" "${5:-sheet.json}" "[
    {\"wait_text\": {\"object\": \"$3\", \"property\": \"visible\", \"text\": \"true\", \"timeout_ms\": 60000}},
    {\"settle\": true}, $4
  ]" TAVO_UI_WINDOW=1920x1080
}

for lang in en ar; do
  # The key towards the reading direction's end and back: right and left in English, left
  # and right in Arabic; what each reaches is asserted by where it lies, not by the key.
  if [ "$lang" = ar ]; then on=Left back=Right; else on=Right back=Left; fi
  walk regions /node_select tvRegionGrid "{\"wait_count\": {\"object\": \"tvRegionCardHint\", \"count\": 0, \"timeout_ms\": 20000}},
    $(press $on r1 tvFilterAll), $(press $on r2), {\"screenshot\": \"$shots/tv-arrows-regions-$lang.png\"},
    $(press $back r3), $(press $back r4)" || { fail=1; continue; }
  walk home /home tvConnectCard "$(press $on h1 tvTopSafe), $(press $back h2)" || { fail=1; continue; }
  walk settings /setting tvSettingsList "$(press $on s1 tvSettingsRow_language),
    {\"screenshot\": \"$shots/tv-arrows-settings-$lang.png\"}, $(press $back s2),
    $(press Up s3 tvSettingsRow_homeDisplay), {\"screenshot\": \"$shots/tv-arrows-account-$lang.png\"}" || { fail=1; continue; }
  # An application tile (focused first on the page) and a primary button, reached from the
  # button beside it.
  walk apps /tv_apps tvAppsTitle "{\"tree\": \"$work/a1-$lang.json\"}, {\"screenshot\": \"$shots/tv-arrows-apps-$lang.png\"}" tv_apps.json || { fail=1; continue; }
  walk delete /delete_account deletePrimary "$(press $back d1 deleteCancel), {\"screenshot\": \"$shots/tv-arrows-delete-$lang.png\"}" || { fail=1; continue; }
  # The search field opened from its button (it takes the focus itself), and a capsule button
  # (the update page's, linked to from the home) focused by a key it leaves alone (a letter).
  walk search /tv_apps/add tvAddSearch "$(press Return q0 tvAddSearch),
    {\"wait_text\": {\"object\": \"tvAddSearchInput\", \"property\": \"activeFocus\", \"text\": \"true\", \"timeout_ms\": 20000}},
    {\"settle\": true}, {\"tree\": \"$work/q1-$lang.json\"}, {\"screenshot\": \"$shots/tv-arrows-search-$lang.png\"}" tv_apps.json || { fail=1; continue; }
  walk update /home tvConnectCard "{\"link\": \"/must_update\"},
    {\"wait_location\": {\"location\": \"/must_update\", \"timeout_ms\": 20000}}, {\"settle\": true},
    $(press a u1 updateButton), {\"screenshot\": \"$shots/tv-arrows-update-$lang.png\"}" || { fail=1; continue; }
  check "$work/r1-$lang.json" '
rtl = "'"$lang"'" == "ar"
def load(n): return json.load(open("'"$work"'/" + n + "-'"$lang"'.json"))
def focused(t):
    f = [o for o in t["objects"] if o.get("activeFocus") and o["objectName"]]
    assert f, "nothing named holds the focus"
    return f[-1]
def named(t, name): return [o for o in t["objects"] if o["objectName"] == name][0]
def cx(o): return o["rect"][0] + o["rect"][2] / 2
# "on" moves towards the end of the reading direction: leftwards in Arabic, rightwards in English.
def onward(a, b): return cx(b) < cx(a) if rtl else cx(b) > cx(a)
assert tree["layoutDirection"] == ("rtl" if rtl else "ltr"), tree["layoutDirection"]
r1, r2, r3, r4 = (load(n) for n in ("r1", "r2", "r3", "r4"))
c1, c2, c3, c4 = (focused(t) for t in (r1, r2, r3, r4))
filt = named(r1, "tvFilterAll")
assert c1["objectName"].startswith("tvRegionCard_") and onward(filt, c1), ("from the filters", c1["objectName"], c1["rect"], filt["rect"])
assert c2["objectName"].startswith("tvRegionCard_") and onward(c1, c2) and abs(c2["rect"][1] - c1["rect"][1]) < 1, ("along the row", c1["rect"], c2["rect"])
assert c3["objectName"] == c1["objectName"], ("back along the row", c3["objectName"], c1["objectName"])
assert c4["objectName"] == "tvFilterAll", ("back to the filters", c4["objectName"])
# The focused first card is the checked one: its check badge, standing out of its top right
# corner, is whole, not cut by the edge of the grid (in Arabic that card stands against the
# right edge of the grid).
assert named(r1, c1["objectName"]) and c1["objectName"] == "tvRegionCard_intelligent", c1["objectName"]
badges = [o for o in r1["objects"] if o["objectName"] == "checkBadge" and o["visibleRect"][2] > 0]
assert len(badges) == 1, ("one check badge", badges)
b = badges[0]
assert all(abs(u - v) < 0.5 for u, v in zip(b["rect"], b["visibleRect"])), ("the check badge is cut", b["rect"], b["visibleRect"])
assert b["rect"][0] + b["rect"][2] > c1["rect"][0] + c1["rect"][2] and b["rect"][1] < c1["rect"][1], ("the badge stands out of the top right corner", b["rect"], c1["rect"])
h1, h2 = load("h1"), load("h2")
safe, t1, t2 = named(h1, "tvTopSafe"), focused(h1), focused(h2)
assert t1["objectName"].startswith("tvTop") and t1["objectName"] != "tvTopSafe" and onward(safe, t1), ("top bar", t1["objectName"], t1["rect"], safe["rect"])
assert t2["objectName"] == "tvTopSafe", ("top bar back", t2["objectName"])
s1, s2 = load("s1"), load("s2")
row, p1, p2 = named(s1, "tvSettingsRow_language"), focused(s1), focused(s2)
panel = named(s1, "tvSettingsPanel")
assert onward(row, panel), ("the panel lies onward of the list", row["rect"], panel["rect"])
inside = lambda o, r: r["rect"][0] - 1 <= cx(o) <= r["rect"][0] + r["rect"][2] + 1
assert inside(p1, panel), ("into the panel", p1["objectName"], p1["rect"], panel["rect"])
assert p2["objectName"] == "tvSettingsRow_language", ("back to the list", p2["objectName"])
# The focus highlight outlines the focused card, row or tab (kit controls) after each key,
# 3 outside it and around its corners (the round ends of a pill, the rounded corners of a card); one
# highlight on the screen.
def cy(o): return o["rect"][1] + o["rect"][3] / 2
for t, f in ((r4, c4), (h1, t1), (s2, p2)):
    hl = [o for o in t["objects"] if o["objectName"] == "focusHighlight"]
    assert len(hl) == 1, ("no focus highlight", f["objectName"], len(hl))
    assert abs(cx(hl[0]) - cx(f)) < 4 and abs(cy(hl[0]) - cy(f)) < 4, ("highlight off the focus", f["objectName"], f["rect"], hl[0]["rect"])
    assert "radius" in f and abs(hl[0]["radius"] - (f["radius"] + 3)) < 0.5, ("highlight corners", f["objectName"], f.get("radius"), hl[0]["radius"])
assert abs(t1["radius"] - t1["rect"][3] / 2) < 0.5, ("a top-bar tab is a pill", t1["rect"], t1["radius"])
# The focused account row marks itself (its white border and shadow): no second outline.
s3 = load("s3")
assert focused(s3)["objectName"] == "tvSettingsRow_account", ("up to the account row", focused(s3)["objectName"])
assert not [o for o in s3["objects"] if o["objectName"] == "focusHighlight"], "the account row is outlined twice"
# So do a focused region card, application tile, primary button, search field and capsule
# button (a white border of their own): one outline each.
a1, d1, q1, u1 = load("a1"), load("d1"), load("q1"), load("u1")
for t, f, kind in ((r2, c2, "tvRegionCard_"), (a1, focused(a1), "tvAppTile_"), (d1, focused(d1), "deletePrimary"),
                   (q1, focused(q1), "tvAddSearchInput"), (u1, focused(u1), "updateButton")):
    assert f["objectName"].startswith(kind), ("focused", f["objectName"], kind)
    assert not [o for o in t["objects"] if o["objectName"] == "focusHighlight"], (f["objectName"], "is outlined twice")
' || fail=1
done
exit $fail

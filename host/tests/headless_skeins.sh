#!/usr/bin/env bash
# The application library through tavo-host on the scripted fake core: the my-apps header with
# its route label, the sheet while the catalogue loads and once loaded (sections, added,
# blocked, the unavailable application left out), the search with a match and with none, an
# add that the core takes (one notice, the row turns added), an add the service refuses with
# 20038 (its message, the catalogue reloaded), and a failed load with its retry. The manage
# menu: its entries (batch edit and clearing only with applications), the batch edit sheet (the
# selection and its count, select all and deselect all, a removal the service refuses that
# leaves its dialog open for another try and, cancelled, the sheet open with its selection, a
# cancelled confirmation, the automatic route for
# two applications that closes the sheet), the block list, and clearing the list after its
# confirmation; a sideways swipe moves between the library's category tabs, each keeping its
# scroll position. Every step waits for what it checks. SKEINS_SHOTS=<dir> keeps the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
wait_prop() { printf '{"wait_text": {"object": "%s", "property": "%s", "text": "%s", "timeout_ms": 60000}}' "$1" "$2" "$3"; }
# The desktop home lists the user's applications on the second page of the fast mode's panel in
# the right pane: its tab first.
apps_tab="$(wait_prop laneTabApps visible true),
  {\"click\": \"laneTabApps\"},
  $(wait_prop lanePager position 1)"

# The library: the catalogue answers after 5 s, so the sheet is seen loading first.
signed_in "$work/lib"
drive lib skeins.json "[
  $(wait_text connectLabel Connect),
  $apps_tab,
  $(wait_text homeAppRoute_Mail 'JP'),
  {\"tree\": \"$work/home.json\"},
  {\"screenshot\": \"$work/skeins-home.png\"},
  {\"click\": \"myAppsAdd\"},
  {\"tree\": \"$work/loading.json\"},
  {\"screenshot\": \"$work/skeins-library-loading.png\"},
  $(wait_text librarySection_Video 'Video'),
  {\"tree\": \"$work/loaded.json\"},
  {\"screenshot\": \"$work/skeins-library.png\"},
  {\"click\": \"libraryTab_2\"},
  {\"settle\": true},
  {\"tree\": \"$work/tab.json\"},
  {\"screenshot\": \"$work/skeins-library-tab.png\"},
  {\"click\": \"libraryTab_0\"},
  $(wait_text librarySection_Video 'Video'),
  {\"key\": \"chat\", \"object\": \"librarySearchInput\"},
  $(wait_text libraryRow_Chatter 'Add'),
  {\"tree\": \"$work/search.json\"},
  {\"key\": \"zzz\", \"object\": \"librarySearchInput\"},
  $(wait_text libraryEmpty 'No matching apps'),
  {\"tree\": \"$work/nomatch.json\"},
  {\"screenshot\": \"$work/skeins-library-nomatch.png\"},
  {\"click\": \"libraryClearFilters\"},
  $(wait_text librarySection_Video 'Video'),
  {\"click\": \"libraryAdd_Tube\"},
  $(wait_text libraryRow_Tube 'Added'),
  {\"tree\": \"$work/added.json\"},
  {\"screenshot\": \"$work/skeins-library-added.png\"},
  {\"click\": \"libraryAdd_Slack Off\"},
  $(wait_text noticeMessage 'Slack Off is not offered here'),
  {\"tree\": \"$work/refused.json\"},
  $(wait_prop appLibraryPage status ready),
  {\"app_state\": \"hidden\"},
  {\"app_state\": \"active\"},
  $(wait_prop appLibraryPage status loading),
  $(wait_prop appLibraryPage status ready),
  {\"click\": \"libraryRow_Mail\"},
  $(wait_prop appRouteRow_intelligent visible true),
  {\"settle\": true},
  {\"tree\": \"$work/lib-routes.json\"},
  {\"screenshot\": \"$work/skeins-library-routes.png\"},
  {\"key\": \"Escape\"},
  {\"wait_count\": {\"object\": \"appRoutesSheet\", \"count\": 0}}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/lib-routes.json" '
assert shown("appRoutesSheet") and shown("appRouteRow_intelligent"), "an added row opens no routes sheet"
' || fail=1

# The category tabs' pages: a sideways swipe over the list moves to the next tab and back,
# and a tab keeps where its list was scrolled while another one is shown (a low window, so the
# list scrolls).
signed_in "$work/swipe"
drive swipe skeins.json "[
  $apps_tab,
  $(wait_text homeAppRoute_Mail 'JP'),
  {\"settle\": true},
  {\"click\": \"myAppsAdd\"},
  $(wait_text librarySection_Video 'Video'),
  {\"settle\": true},
  {\"drag\": {\"object\": \"libraryList\", \"dx\": -300, \"ms\": 400, \"moves\": 10}},
  $(wait_prop appLibraryPage categoryIndex 1),
  {\"drag\": {\"object\": \"libraryList\", \"dx\": 300, \"ms\": 400, \"moves\": 10}},
  $(wait_prop appLibraryPage categoryIndex 0),
  {\"settle\": true},
  {\"tree\": \"$work/swipe-top.json\"},
  {\"drag\": {\"object\": \"libraryList\", \"dy\": -120, \"ms\": 1200, \"moves\": 12}},
  {\"settle\": true},
  {\"tree\": \"$work/swipe-scrolled.json\"},
  {\"click\": \"libraryTab_1\"},
  $(wait_prop appLibraryPage categoryIndex 1),
  {\"settle\": true},
  {\"tree\": \"$work/swipe-other.json\"},
  {\"click\": \"libraryTab_0\"},
  $(wait_prop appLibraryPage categoryIndex 0),
  {\"settle\": true},
  {\"tree\": \"$work/swipe-back.json\"}
]" TAVO_UI_WINDOW=1120x520 || fail=1
python3 - "$work" <<'PY' || fail=1
import json, sys
def objs(n): return {o["objectName"]: o for o in json.load(open(f"{sys.argv[1]}/swipe-{n}.json"))["objects"]}
top, scrolled, other, back = (objs(n) for n in ("top", "scrolled", "other", "back"))
y = lambda t: t["librarySection_Video"]["rect"][1]
assert y(scrolled) < y(top) - 60, ("the list did not scroll", y(top), y(scrolled))
assert abs(y(back) - y(scrolled)) < 1, ("the first tab lost its scroll position", y(scrolled), y(back))
tabs = other["libraryTabs"]["rect"]
first = min(o["rect"][1] for n, o in other.items() if n.startswith("libraryRow_"))
assert tabs[1] + tabs[3] <= first <= tabs[1] + tabs[3] + 40, ("another tab opens at its top", tabs, first)
PY

check "$work/home.json" '
assert text("myAppsTitle") == "My apps", text("myAppsTitle")
# On the desktop the list is the fast mode panel'"'"'s page in the right pane, not a part of the cards.
pane = one("rightPane")["rect"]
for n in ("myAppsTitle", "myAppsAdd", "homeAppRow_Mail"):
    r = one(n)["visibleRect"]
    assert pane[0] <= r[0] and r[0] + r[2] <= pane[0] + pane[2] and pane[1] <= r[1] and r[1] + r[3] <= pane[1] + pane[3], (n, r, pane)
assert text("myAppsHint") == "Each app goes through the location you pick for it.", text("myAppsHint")
' || fail=1
check "$work/loading.json" '
assert shown("libraryLoading"), "no progress while the catalogue loads"
assert not shown("librarySection_Video"), "the catalogue shows before it loaded"
order = [o["objectName"][len("libraryRow_"):] for o in by_y("libraryRow_")]
assert order == ["Mail"], ("only the user own applications show while loading", order)
assert shown("discoverySwitch")
' || fail=1
check "$work/loaded.json" '
assert not shown("libraryLoading")
assert [o["text"] for o in by_y("librarySection_")] == ["Social", "Video", "Work"]
order = [o["objectName"][len("libraryRow_"):] for o in by_y("libraryRow_")]
assert order == ["Chatter", "Mail", "Streamy", "Tube", "Slack Off"], order
assert text("libraryRow_Mail") == "Added" and text("libraryRow_Streamy") == "Blocked", text("libraryRow_Streamy")
# The category tabs are the kit pill strip: the first one current (white), 32 high, the
# first 16 from the start of the strip.
tabs = [one("libraryTab_%d" % i) for i in range(4)]
assert [t["label"] for t in tabs] == ["All", "Social", "Video", "Work"], tabs
assert [t["checked"] for t in tabs] == [True, False, False, False], tabs
strip = one("libraryTabs")["rect"]
assert all(t["rect"][3] == 32 for t in tabs) and tabs[0]["rect"][0] == strip[0] + 16, (strip, tabs[0])
assert strip[3] == 56, strip
assert not shown("libraryRow_Hidden"), "an unavailable application is listed"
' || fail=1
check "$work/tab.json" '
tabs = [one("libraryTab_%d" % i) for i in range(4)]
assert [t["checked"] for t in tabs] == [False, False, True, False], tabs
order = [o["objectName"][len("libraryRow_"):] for o in by_y("libraryRow_")]
assert order and "Tube" in order and "Chatter" not in order, order
assert not shown("librarySection_Social"), "the Video tab shows other categories"
' || fail=1
check "$work/search.json" '
order = [o["objectName"][len("libraryRow_"):] for o in by_y("libraryRow_")]
assert order == ["Chatter"], order
assert not shown("discoveryCard") and not shown("libraryTabs")
' || fail=1
check "$work/nomatch.json" '
assert not [o for o in objs if o["objectName"].startswith("libraryRow_")]
assert one("libraryClearFilters")["label"] == "Clear search", one("libraryClearFilters")
' || fail=1
check "$work/added.json" '
assert text("noticeMessage") == "Tube was added to My apps", text("noticeMessage")
assert text("homeAppRoute_Tube") == "No location yet", text("homeAppRoute_Tube")
' || fail=1
python3 - "$work/lib-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
adds = [c["app"] for c in calls if c["call"] == "add_app"]
assert adds == ["Tube", "Slack Off"], adds
loads = [c for c in calls if c["call"] == "http_request" and c["name"] == "getAppCatalog"]
# One load when the sheet opened, one more after the refused add, one on the return to the
# foreground.
assert len(loads) == 3 and all(c["path"] == "/api/proxy/app/catalog" for c in loads), loads
# Icons: one download per address, with no session, while the service calls carry the token.
icons = [c for c in calls if c["call"] == "http_request" and c["name"] == "Download"]
assert sorted(c["path"] for c in icons) == ["/mail.png", "/tube.png"], icons
assert not any(c["token_present"] for c in icons), icons
assert all(c["token_present"] for c in loads), loads
PY

# With the initial-letter icon style on, the lists draw initials: no icon is downloaded.
signed_in "$work/initials"
python3 - "$work/initials/preferences.json" <<'PY'
import json, sys
prefs = json.load(open(sys.argv[1]))
prefs["tavoapp.com.tavo.cc/useAppInitialIcons"] = True
json.dump(prefs, open(sys.argv[1], "w"))
PY
drive initials skeins.json "[
  $apps_tab,
  $(wait_text homeAppRoute_Mail 'JP'),
  {\"click\": \"myAppsAdd\"},
  $(wait_text librarySection_Video 'Video'),
  {\"settle\": true},
  {\"screenshot\": \"$work/skeins-initials.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
python3 - "$work/initials-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
icons = [c["path"] for c in calls if c["call"] == "http_request" and c["name"] == "Download"]
assert icons == [], ("icons downloaded with the initial-letter style on", icons)
PY

# A failed load shows its text and a retry that loads again.
signed_in "$work/failed"
drive failed skeins_failed.json "[
  $(wait_text connectLabel Connect),
  $apps_tab,
  {\"click\": \"myAppsAdd\"},
  $(wait_text libraryLoadFailed 'The app list could not be loaded.'),
  {\"tree\": \"$work/failed.json\"},
  {\"screenshot\": \"$work/skeins-library-failed.png\"},
  {\"click\": \"libraryRetry\"},
  $(wait_text librarySection_Video 'Video'),
  {\"tree\": \"$work/retried.json\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/failed.json" '
assert one("libraryRetry")["label"] == "Retry"
order = [o["objectName"][len("libraryRow_"):] for o in by_y("libraryRow_")]
assert order == ["Mail"], order
' || fail=1
check "$work/retried.json" 'assert not shown("libraryLoadFailed")' || fail=1

# The manage menu and what it leads to.
signed_in "$work/manage"
title() { printf '{"wait_text": {"object": "%s", "property": "title", "text": "%s", "timeout_ms": 20000}}' "$1" "$2"; }
drive manage skeins_manage.json "[
  $(wait_text connectLabel Connect),
  $apps_tab,
  $(wait_text homeAppRoute_Mail 'JP'),
  {\"click\": \"myAppsManage\"},
  $(title manageOption_select 'Select apps'),
  {\"settle\": true},
  {\"tree\": \"$work/m-menu.json\"},
  {\"screenshot\": \"$work/skeins-manage-menu.png\"},
  {\"click\": \"manageOption_select\"},
  $(wait_text batchCount '0 selected'),
  {\"click\": \"batchRow_Mail\"},
  {\"click\": \"batchRow_Chat\"},
  $(wait_text batchCount '2 selected'),
  {\"settle\": true},
  {\"tree\": \"$work/m-batch.json\"},
  {\"screenshot\": \"$work/skeins-batch-edit.png\"},
  {\"click\": \"batchSelectAll\"},
  $(wait_text batchCount '3 selected'),
  {\"tree\": \"$work/m-all.json\"},
  {\"click\": \"batchSelectAll\"},
  $(wait_text batchCount '0 selected'),
  {\"click\": \"batchRow_Tube\"},
  $(wait_text batchCount '1 selected'),
  {\"click\": \"batchRemove\"},
  $(wait_text confirmTitle 'Remove 1 apps?'),
  {\"tree\": \"$work/m-remove.json\"},
  {\"click\": \"confirmAccept\"},
  $(wait_text noticeMessage 'Removing apps is paused for maintenance'),
  {\"wait_text\": {\"object\": \"confirmSheet\", \"property\": \"checked\", \"text\": \"false\", \"timeout_ms\": 20000}},
  {\"tree\": \"$work/m-refused.json\"},
  {\"screenshot\": \"$work/skeins-batch-refused.png\"},
  {\"click\": \"confirmAccept\"},
  {\"wait_count\": {\"object\": \"confirmSheet\", \"count\": 1, \"timeout_ms\": 20000}},
  {\"wait_text\": {\"object\": \"confirmSheet\", \"property\": \"checked\", \"text\": \"false\", \"timeout_ms\": 20000}},
  {\"click\": \"confirmCancel\"},
  {\"wait_count\": {\"object\": \"confirmSheet\", \"count\": 0, \"timeout_ms\": 20000}},
  {\"tree\": \"$work/m-refused-cancelled.json\"},
  {\"click\": \"batchRow_Tube\"},
  {\"click\": \"batchRow_Mail\"},
  {\"click\": \"batchRow_Chat\"},
  $(wait_text batchCount '2 selected'),
  {\"click\": \"batchAuto\"},
  $(wait_text confirmTitle 'Set 2 apps to Auto?'),
  {\"click\": \"confirmCancel\"},
  {\"settle\": true},
  {\"tree\": \"$work/m-cancelled.json\"},
  {\"click\": \"batchAuto\"},
  $(wait_text confirmTitle 'Set 2 apps to Auto?'),
  {\"click\": \"confirmAccept\"},
  $(wait_text homeAppRoute_Mail 'Auto'),
  {\"settle\": true},
  {\"tree\": \"$work/m-auto.json\"},
  {\"click\": \"myAppsManage\"},
  $(title manageOption_excluded 'Blocked apps'),
  {\"settle\": true},
  {\"click\": \"manageOption_excluded\"},
  {\"wait_text\": {\"object\": \"unblock_Maps\", \"property\": \"label\", \"text\": \"Unblock\", \"timeout_ms\": 20000}},
  {\"settle\": true},
  {\"tree\": \"$work/m-blocked.json\"},
  {\"screenshot\": \"$work/skeins-manage-blocked.png\"},
  {\"key\": \"Escape\"},
  {\"settle\": true},
  {\"click\": \"myAppsManage\"},
  $(title manageOption_clear 'Clear My apps'),
  {\"settle\": true},
  {\"click\": \"manageOption_clear\"},
  $(wait_text confirmTitle 'Clear My apps?'),
  {\"click\": \"confirmAccept\"},
  $(wait_text myAppsHint 'Each app goes through the location you pick for it. No apps yet.'),
  {\"click\": \"myAppsManage\"},
  $(title manageOption_select 'Select apps'),
  {\"settle\": true},
  {\"tree\": \"$work/m-empty.json\"},
  {\"screenshot\": \"$work/skeins-manage-empty.png\"}
]" TAVO_UI_WINDOW=1120x720 || fail=1
check "$work/m-menu.json" '
rows = [o["objectName"][len("manageOption_"):] for o in by_y("manageOption_")]
assert rows == ["select", "excluded", "clear"], rows
assert by_y("manageDiscoverySwitch")[0]["rect"][1] < one("manageOption_excluded")["rect"][1]
assert one("manageOption_select")["enabled"] and one("manageOption_clear")["enabled"]
' || fail=1
check "$work/m-batch.json" '
assert text("batchTitle") == "Select apps"
# The leading cancel is the kit cancel button, 40 high, on the title row left of the title.
c, t = one("batchCancel")["rect"], one("batchTitle")["rect"]
assert c[3] == 40 and c[0] + c[2] <= t[0] and abs((c[1] + c[3] / 2) - (t[1] + t[3] / 2)) < 1, (c, t)
assert one("batchSelectAll")["label"] == "Select all", one("batchSelectAll")
assert [o["objectName"] for o in by_y("batchRow_")] == ["batchRow_Mail", "batchRow_Tube", "batchRow_Chat"]
assert [shown("batchSelected_" + n) for n in ("Mail", "Tube", "Chat")] == [True, False, True]
assert one("batchRemove")["enabled"]
' || fail=1
check "$work/m-all.json" 'assert one("batchSelectAll")["label"] == "Deselect all", one("batchSelectAll")' || fail=1
check "$work/m-remove.json" '
assert text("confirmMessage").startswith("The 1 selected apps"), text("confirmMessage")
assert one("confirmAccept")["label"] == "Remove"' || fail=1
check "$work/m-refused.json" '
assert shown("confirmSheet") and text("confirmTitle") == "Remove 1 apps?", "a refused removal closed its dialog"
assert one("confirmSheet")["checked"] is False and one("confirmCancel")["enabled"]
assert shown("batchEditSheet") and shown("homeAppRoute_Tube")' || fail=1
check "$work/m-refused-cancelled.json" '
assert shown("batchEditSheet"), "a refused removal closed the sheet"
assert text("batchCount") == "1 selected" and one("batchRemove")["enabled"]' || fail=1
check "$work/m-cancelled.json" '
assert shown("batchEditSheet") and text("batchCount") == "2 selected", "a cancelled confirmation changed the sheet"
assert not shown("confirmSheet")' || fail=1
check "$work/m-auto.json" '
assert not shown("batchEditSheet"), "the sheet stayed after the change went through"
assert text("homeAppRoute_Chat") == "Auto" and text("homeAppRoute_Tube") == "No location yet"' || fail=1
check "$work/m-blocked.json" 'assert shown("blockedApp_Maps") and shown("blockListSheet")' || fail=1
check "$work/m-empty.json" '
assert not one("manageOption_select")["enabled"] and not one("manageOption_clear")["enabled"]
assert one("manageOption_excluded")["enabled"]
# The options are action rows: an unavailable one says so and drops its chevron.
menu = one("manageMenu")["rect"]
inside = lambda o: menu[1] <= o["rect"][1] < menu[1] + menu[3]
said = [o for o in objs if o["objectName"] == "rowValue" and inside(o)]
assert [o.get("text") for o in said] == ["Unavailable", "Unavailable"], said
assert len([o for o in objs if o["objectName"] == "rowChevron" and inside(o)]) == 1
assert not shown("homeAppRoute_Mail")' || fail=1
python3 - "$work/manage-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
def of(name): return [c for c in calls if c["call"] == name]
# The refused removal and its retry from the dialog that stayed open.
assert [c["apps"] for c in of("batch_delete_apps")] == [["Tube"], ["Tube"]], of("batch_delete_apps")
# In the list's order, whatever order they were tapped in.
assert [c["apps"] for c in of("batch_auto_apps")] == [["Mail", "Chat"]], of("batch_auto_apps")
assert len(of("block_list")) == 1 and len(of("clear_apps")) == 1, calls
PY

for p in "$work"/*.png; do
  head -c 8 "$p" | od -An -c | grep -q 'P   N   G' || { echo "FAIL: $p is no PNG"; fail=1; }
done
if [ -n "${SKEINS_SHOTS:-}" ]; then mkdir -p "$SKEINS_SHOTS" && cp "$work"/*.png "$SKEINS_SHOTS"/; fi
exit $fail

#!/usr/bin/env bash
# The TV application pages through tavo-host --layout tv on the scripted fake core: /tv_apps
# (quick applications first, a repeated quick position shown once, the discovery line, one
# focused tile moved by the arrows), the route panel (at most two regions, the current one
# marked, a route picked, a removal that moves the focus to the neighbour), the manage panel
# (its main view, the block list of displayed blocked applications, an unblock, back rules),
# /tv_apps/add (filter, sort, one add per press, the added card kept, a new load on return to the
# foreground), and "Clear My apps" (one batch removal after the confirmation, the empty page).
# Every step waits for what it checks. TV_SHOTS=<dir> keeps the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
export LAYOUT=tv ROUTE=/tv_apps
focused='[o["objectName"] for o in objs if o.get("activeFocus") and o["objectName"] not in ("page", "pageLoader", "tvRoutePanel", "tvManagePanel")]'

# The applications page and the route panel.
signed_in "$work/apps"
drive apps tv_apps.json "[
  $(wait_text tvAppsTitle 'My apps'),
  $(wait_text tvAppsDiscovery 'Find my apps · On'),
  {\"settle\": true},
  {\"tree\": \"$work/apps.json\"},
  {\"screenshot\": \"$work/tv-apps.png\"},
  {\"key\": \"Right\"},
  {\"key\": \"Right\"},
  {\"settle\": true},
  {\"tree\": \"$work/moved.json\"},
  {\"key\": \"Left\"},
  {\"key\": \"Return\"},
  $(wait_text tvRouteTitle 'Route for Mail'),
  {\"settle\": true},
  {\"tree\": \"$work/route.json\"},
  {\"screenshot\": \"$work/tv-route-panel.png\"},
  {\"key\": \"Down\"},
  {\"key\": \"Return\"},
  $(wait_text tvRouteSubtitle 'Location · United States'),
  {\"settle\": true},
  {\"tree\": \"$work/picked.json\"},
  {\"key\": \"Escape\"},
  {\"settle\": true},
  {\"tree\": \"$work/closed.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/apps.json" '
tiles = [o["objectName"][len("tvAppTile_"):] for o in sorted((o for o in objs if o["objectName"].startswith("tvAppTile_")), key=lambda o: (o["rect"][1], o["rect"][0]))]
assert tiles == ["Chatter", "Mail", "Tube", "Maps", "News", "Photos", "Video Call"], tiles
assert text("tvAppsHint") == "Pick a location for each app.", text("tvAppsHint")
rows = sorted({round(o["rect"][1]) for o in objs if o["objectName"].startswith("tvAppTile_")})
assert len(rows) == 2, rows
f = '"$focused"'
assert f == ["tvAppTile_Chatter"], f
assert one("tvAppsLibrary")["label"] == "App library" and one("tvAppsManage")["label"] == "Manage"
assert one("tvAppsBack")["label"] == "Fast mode"
# Both rows show whole at rest, inside the screen (the grid was cut above the bottom edge).
cut = [(o["objectName"], o["rect"], o["visibleRect"]) for o in objs if o["objectName"].startswith("tvAppTile_")
       and (any(abs(a - b) > 0.5 for a, b in zip(o["visibleRect"], o["rect"])) or o["rect"][1] + o["rect"][3] > 1080)]
assert not cut, cut
' || fail=1
check "$work/moved.json" '
f = '"$focused"'
assert f == ["tvAppTile_Tube"], f
' || fail=1
check "$work/route.json" '
rows = [o["objectName"][len("tvRouteRow_"):] for o in by_y("tvRouteRow_")]
assert rows == ["location", "auto", "direct", "region-jp", "region-us", "change", "more", "feedback", "remove", "block"], rows
assert text("tvRouteSubtitle") == "Location · Japan", text("tvRouteSubtitle")
f = '"$focused"'
assert f == ["tvRouteRow_region-jp"], f
assert one("tvRouteRow_region-jp").get("checked", None) in (None, True)
# At most 420 wide in the TV design, which the page frame scales to the screen.
scale = one("tvDesignBox")["rect"][2] / 960
assert all(o["rect"][2] <= 420 * scale + 0.5 for o in objs if o["objectName"].startswith("tvRouteRow_")), "a route row wider than 420"
# The routes stand in the TV side panel: 372 wide in the design, at the right edge.
col = one("overlayPanelColumn")["rect"]
assert abs(col[2] - 372 * scale) < 1 and abs(col[0] + col[2] - 960 * scale) < 1, col
' || fail=1
check "$work/picked.json" '
rows = [o["objectName"][len("tvRouteRow_"):] for o in by_y("tvRouteRow_")]
assert rows[:5] == ["location", "auto", "direct", "region-us", "region-jp"], rows
' || fail=1
check "$work/closed.json" '
assert not shown("tvRoutePanel")
f = '"$focused"'
assert f == ["tvAppTile_Mail"], f
' || fail=1
python3 - "$work/apps-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
picks = [(c["app"], c["code"]) for c in calls if c["call"] == "select"]
assert picks == [("Mail", "us")], picks
# The tiles and the route panel draw the icons: each address downloaded once.
icons = [c["path"] for c in calls if c["call"] == "http_request" and c["name"] == "Download"]
assert icons == ["/mail.png"], icons
PY

# The manage panel: its main view, the block list (blocked applications meant for display), an
# unblock that moves the focus to the neighbour, and back through the views.
signed_in "$work/manage"
drive manage tv_apps.json "[
  $(wait_text tvAppsTitle 'My apps'),
  {\"click\": \"tvAppsManage\"},
  $(wait_text tvManageTitle 'Manage'),
  {\"settle\": true},
  {\"tree\": \"$work/manage.json\"},
  {\"screenshot\": \"$work/tv-manage.png\"},
  {\"key\": \"Return\"},
  {\"wait_text\": {\"object\": \"tvManageEntry_Radio\", \"property\": \"title\", \"text\": \"Radio\", \"timeout_ms\": 60000}},
  {\"settle\": true},
  {\"tree\": \"$work/blocklist.json\"},
  {\"screenshot\": \"$work/tv-manage-blocklist.png\"},
  {\"key\": \"Return\"},
  $(wait_text confirmTitle 'Unblock Streamy?'),
  {\"click\": \"confirmAccept\"},
  $(wait_text noticeMessage 'Streamy is no longer blocked at this location.'),
  {\"settle\": true},
  {\"tree\": \"$work/unblocked.json\"},
  {\"key\": \"Escape\"},
  $(wait_text tvManageTitle 'Manage'),
  {\"settle\": true},
  {\"tree\": \"$work/backmain.json\"},
  {\"key\": \"Escape\"},
  {\"settle\": true},
  {\"tree\": \"$work/manage-closed.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/manage.json" '
rows = [o["objectName"] for o in by_y("tvManage") if o["objectName"] in ("tvManageDiscovery", "tvManageClear", "tvManageBlockList")]
assert rows == ["tvManageDiscovery", "tvManageClear", "tvManageBlockList"], rows
f = '"$focused"'
assert f == ["tvManageBlockList"], f
' || fail=1
check "$work/blocklist.json" '
entries = [o["objectName"][len("tvManageEntry_"):] for o in by_y("tvManageEntry_")]
assert entries == ["Streamy", "Radio"], entries
assert text("tvManageTitle") == "Blocked apps"
f = '"$focused"'
assert f == ["tvManageEntry_Streamy"], f
' || fail=1
check "$work/unblocked.json" '
entries = [o["objectName"][len("tvManageEntry_"):] for o in by_y("tvManageEntry_")]
assert entries == ["Radio"], entries
f = '"$focused"'
assert f == ["tvManageEntry_Radio"], f
' || fail=1
check "$work/backmain.json" '
f = '"$focused"'
assert f == ["tvManageBlockList"], f
' || fail=1
check "$work/manage-closed.json" '
assert not shown("tvManagePanel")
f = '"$focused"'
assert len(f) == 1 and f[0].startswith("tvAppTile_"), f
' || fail=1
python3 - "$work/manage-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
assert [c["app"] for c in calls if c["call"] == "unblock_app"] == ["Streamy"]
# The block list loaded when it opened; the unblock took its entry off without a reload.
assert len([c for c in calls if c["call"] == "http_request" and c["name"] == "getAppCatalog"]) == 1
PY

# The add page: addable applications by name, one add per press, the added card kept, the
# search over names and aliases with its blanks reduced. Down then Right reaches the second card
# from either first focus (the search button, or the first card when the catalogue came first).
ROUTE=/tv_apps/add
signed_in "$work/add"
drive add tv_apps.json "[
  $(wait_text tvAddState_Atlas '+ Add'),
  {\"settle\": true},
  {\"tree\": \"$work/add.json\"},
  {\"screenshot\": \"$work/tv-add.png\"},
  {\"key\": \"Down\"},
  {\"key\": \"Right\"},
  {\"key\": \"Return\"},
  {\"key\": \"Return\"},
  $(wait_text tvAddState_Banjo 'Added'),
  {\"settle\": true},
  {\"tree\": \"$work/added.json\"},
  {\"screenshot\": \"$work/tv-add-added.png\"},
  {\"click\": \"tvAddSearch\"},
  {\"key\": \" you   TUBE\", \"object\": \"tvAddSearchInput\"},
  {\"settle\": true},
  {\"tree\": \"$work/searched.json\"},
  {\"screenshot\": \"$work/tv-add-search.png\"},
  {\"key\": \"zz\", \"object\": \"tvAddSearchInput\"},
  {\"settle\": true},
  {\"tree\": \"$work/nomatch.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/add.json" '
cards = [o["objectName"][len("tvAddCard_"):] for o in sorted((o for o in objs if o["objectName"].startswith("tvAddCard_")), key=lambda o: (o["rect"][1], o["rect"][0]))]
assert cards == ["Atlas", "Banjo", "Zoom"], cards
f = '"$focused"'
# The first card when the catalogue came before the first frame, else the search button.
assert f in (["tvAddSearch"], ["tvAddCard_Atlas"]), f
assert one("tvAddSearch")["label"] == "Search"
' || fail=1
check "$work/added.json" '
cards = [o["objectName"][len("tvAddCard_"):] for o in sorted((o for o in objs if o["objectName"].startswith("tvAddCard_")), key=lambda o: (o["rect"][1], o["rect"][0]))]
assert cards == ["Atlas", "Banjo", "Zoom"], cards
assert shown("tvAddBadge_Banjo") and not shown("tvAddBadge_Atlas")
assert text("noticeMessage") == "Banjo was added to My apps", text("noticeMessage")
f = '"$focused"'
assert f == ["tvAddCard_Banjo"], f
' || fail=1
check "$work/searched.json" '
cards = [o["objectName"][len("tvAddCard_"):] for o in objs if o["objectName"].startswith("tvAddCard_")]
assert cards == ["Atlas"], cards
' || fail=1
check "$work/nomatch.json" '
assert not [o for o in objs if o["objectName"].startswith("tvAddCard_")]
assert text("tvAddEmpty") == "No results for \u201cyou   TUBEzz\u201d", text("tvAddEmpty")
' || fail=1
python3 - "$work/add-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
adds = [c["app"] for c in calls if c["call"] == "add_app"]
assert adds == ["Banjo"], adds
PY

# The add page loads the catalogue again each time the application comes back to the
# foreground while it is shown, and not after it closed.
ROUTE=/tv_apps/add
signed_in "$work/resume"
drive resume tv_apps.json "[
  $(wait_text tvAddState_Atlas '+ Add'),
  {\"app_state\": \"suspended\"},
  {\"app_state\": \"active\"},
  {\"settle\": true},
  {\"key\": \"Escape\"},
  {\"settle\": true},
  {\"app_state\": \"suspended\"},
  {\"app_state\": \"active\"},
  {\"settle\": true},
  {\"tree\": \"$work/resume-left.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/resume-left.json" '
assert tree["location"] == "/home", tree["location"]
' || fail=1
python3 - "$work/resume-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
loads = [c for c in calls if c["call"] == "http_request" and c["name"] == "getAppCatalog"]
assert len(loads) == 2, len(loads)
PY

# "Clear My apps" from the manage panel: after the confirmation one batch removal of every
# application of the list; the panel closes and the page shows its empty line, the focus on the
# library button.
ROUTE=/tv_apps
signed_in "$work/clear"
drive clear tv_apps.json "[
  $(wait_text tvAppsTitle 'My apps'),
  {\"click\": \"tvAppsManage\"},
  $(wait_text tvManageTitle 'Manage'),
  {\"key\": \"Up\"},
  {\"settle\": true},
  {\"tree\": \"$work/clear-focus.json\"},
  {\"key\": \"Return\"},
  $(wait_text confirmTitle 'Clear My apps?'),
  {\"settle\": true},
  {\"screenshot\": \"$work/tv-manage-clear.png\"},
  {\"click\": \"confirmAccept\"},
  $(wait_text tvAppsEmpty 'Add apps to see them here'),
  {\"settle\": true},
  {\"tree\": \"$work/cleared.json\"},
  {\"screenshot\": \"$work/tv-apps-cleared.png\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/clear-focus.json" '
f = '"$focused"'
assert f == ["tvManageClear"], f
' || fail=1
check "$work/cleared.json" '
assert not shown("tvManagePanel")
assert not any(o["objectName"].startswith("tvAppTile_") for o in objs)
f = '"$focused"'
assert f == ["tvAppsLibrary"], f
' || fail=1
python3 - "$work/clear-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
clears = [sorted(c["apps"]) for c in calls if c["call"] == "batch_delete_apps"]
assert clears == [sorted(["Mail", "Tube", "Chatter", "Maps", "News", "Photos", "Video Call"])], clears
PY

# The TV settings' apps-and-services pane: its block-list row opens the manage panel straight on
# the block list, and back closes the panel onto the row.
ROUTE=/setting
signed_in "$work/settings"
drive settings tv_apps.json "[
  {\"settle\": true},
  {\"key\": \"Down\"}, {\"key\": \"Down\"}, {\"settle\": true},
  {\"key\": \"Return\"}, {\"settle\": true},
  {\"key\": \"Down\"}, {\"settle\": true},
  {\"key\": \"Return\"},
  {\"wait_text\": {\"object\": \"tvManageEntry_Radio\", \"property\": \"title\", \"text\": \"Radio\", \"timeout_ms\": 60000}},
  {\"settle\": true},
  {\"tree\": \"$work/settings-blocklist.json\"},
  {\"screenshot\": \"$work/tv-settings-blocklist.png\"},
  {\"key\": \"Escape\"},
  {\"settle\": true},
  {\"tree\": \"$work/settings-closed.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/settings-blocklist.json" '
assert text("tvManageTitle") == "Blocked apps"
entries = [o["objectName"][len("tvManageEntry_"):] for o in by_y("tvManageEntry_")]
assert entries == ["Streamy", "Radio"], entries
assert not shown("tvManageDiscovery")
' || fail=1
check "$work/settings-closed.json" '
assert not shown("tvManagePanel")
assert one("tvBlockListRow")["activeFocus"], "the focus did not return to the block-list row"
' || fail=1

[ -z "${TV_SHOTS:-}" ] || { mkdir -p "$TV_SHOTS"; cp "$work"/tv-*.png "$TV_SHOTS"/; }
exit $fail

#!/usr/bin/env bash
# The TV home and the TV region page through tavo-host --layout tv on the scripted fake core:
# the home's safe view (connect card, quick-connect row of eight regions of the global lane with
# each region's latency as the lane test measured it: a figure, yellow above 400 ms, the
# time-out text, nothing for a region without servers), a pick of a region and its servers'
# panel, the fast view with its lane and quick applications; "/node_select" (cards, latencies,
# filters, a pick that leaves back to the home); and the application lane from a route panel,
# whose panel opens again after the pick. Every step waits for what it checks.
# TV_SHOTS=<dir> keeps the screenshots.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
export LAYOUT=tv ROUTE=/home
focused='[o["objectName"] for o in objs if o.get("activeFocus") and o["objectName"] not in ("page", "pageLoader", "tvRoutePanel", "tvRegionPanel", "tvHomeContent", "tvRegionGrid")]'
wait_prop() { printf '{"wait_text": {"object": "%s", "property": "%s", "text": "%s", "timeout_ms": %s}}' "$1" "$2" "$3" "${4:-60000}"; }

# The home: the safe view's card and row; the lane test's figures; a pick; the servers' panel;
# then the fast view.
signed_in "$work/home"
drive home tv_home.json "[
  $(wait_text tvCardTitle 'Not protected'),
  $(wait_text tvQuickLatency_jp '35 ms'),
  $(wait_text tvQuickLatency_at '450 ms'),
  $(wait_text tvQuickLatency_fr 'Timeout' 30000),
  {\"settle\": true},
  {\"tree\": \"$work/safe.json\"},
  {\"screenshot\": \"$work/tv-home.png\"},
  {\"key\": \"Down\"},
  {\"key\": \"Right\"},
  $(wait_text tvRegionsRowHint 'OK to select · hold OK for servers'),
  {\"tree\": \"$work/hint.json\"},
  {\"key\": \"Return\"},
  $(wait_text tvRegionsRowHint 'OK for servers'),
  $(wait_text tvCardHeadline 'All traffic via Japan'),
  {\"settle\": true},
  {\"tree\": \"$work/picked.json\"},
  {\"key\": \"Return\"},
  $(wait_text tvRegionPanelTitle 'Japan'),
  $(wait_prop tvRegionNode_jp-1 text '35 ms'),
  {\"settle\": true},
  {\"tree\": \"$work/panel.json\"},
  {\"screenshot\": \"${TV_SHOTS:-$work}/tv-home-servers.png\"},
  {\"key\": \"Escape\"},
  {\"settle\": true},
  {\"tree\": \"$work/panel-closed.json\"},
  {\"key\": \"Up\"},
  {\"key\": \"Up\"},
  {\"key\": \"Right\"},
  $(wait_text tvRegionsTitle 'Overseas sites'),
  $(wait_text tvQuickLatency_de '80 ms'),
  $(wait_text tvQuickLatency_se '120 ms'),
  {\"settle\": true},
  {\"tree\": \"$work/fast.json\"},
  {\"screenshot\": \"$work/tv-home-fast.png\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/safe.json" '
dot, title = one("tvStatusDot")["rect"], one("tvCardTitle")["rect"]
assert dot[2] == dot[3] and dot[0] + dot[2] <= title[0], (dot, title)  # the round status dot before the card title
tiles = [o["objectName"][len("tvQuick_"):] for o in sorted((o for o in objs if o["objectName"].startswith("tvQuick_")), key=lambda o: o["rect"][0])]
assert tiles == ["auto", "jp", "de", "fr", "at", "it", "se", "us", "gb", "more"], tiles
lat = {o["objectName"][len("tvQuickLatency_"):]: o.get("text") for o in objs if o["objectName"].startswith("tvQuickLatency_")}
assert lat["jp"] == "35 ms" and lat["de"] == "80 ms" and lat["at"] == "450 ms" and lat["se"] == "120 ms" and lat["fr"] == "Timeout", lat
assert lat["it"] == "" and lat["us"] == "", lat
assert one("tvQuick_auto")["checked"] is True and one("tvQuick_jp")["checked"] is False
assert text("tvCardHeadline") == "All traffic via Auto", text("tvCardHeadline")
assert one("tvModeMain")["label"] == "Connect" and one("tvModeLocation")["label"] == "Other location"
assert text("tvRegionsTitle") == "Location" and not shown("tvRowApps")
f = '"$focused"'
assert f == ["tvModeMain"], f
' || fail=1
check "$work/hint.json" '
f = '"$focused"'
assert f == ["tvQuick_jp"], f
' || fail=1
check "$work/picked.json" '
assert one("tvQuick_jp")["checked"] is True and one("tvQuick_auto")["checked"] is False
' || fail=1
check "$work/panel.json" '
assert shown("tvRegionPanel") and shown("tvRegionRefresh")
# The side panel: 372 wide in the 960-wide design scaled to the screen, at its right edge.
col = one("overlayPanelColumn")["rect"]
assert abs(col[2] - 372 * 2) < 1 and abs(col[0] + col[2] - 1920) < 1 and abs(col[3] - 1080) < 1, col
' || fail=1
check "$work/panel-closed.json" '
assert not shown("tvRegionPanel")
f = '"$focused"'
assert f == ["tvQuick_jp"], f
' || fail=1
check "$work/fast.json" '
# The fast tab holds the focus: its description, by the international lane (on, no configured region).
assert text("tvModeDescription") == "Fast mode speeds up overseas sites and your apps; local sites stay direct.", text("tvModeDescription")
# The top bar holds the focus: the content is back at its top, the description whole under the bar.
d, c = one("tvModeDescription"), one("tvHomeContent")
assert d["rect"][1] >= c["rect"][1] - 0.5 and abs(d["visibleRect"][3] - d["rect"][3]) < 0.5, (d, c)
tiles = [o["objectName"][len("tvQuick_"):] for o in sorted((o for o in objs if o["objectName"].startswith("tvQuick_")), key=lambda o: o["rect"][0])]
assert tiles == ["auto", "de", "jp", "se", "more"], tiles
assert one("tvQuick_jp")["checked"] is True
apps = [o["objectName"][len("tvHomeApp_"):] for o in sorted((o for o in objs if o["objectName"].startswith("tvHomeApp_")), key=lambda o: o["rect"][0])]
assert apps == ["Mail", "Chatter", "Tube"], apps
assert shown("tvHomeAppMore")
assert text("tvCardTitle") == "Acceleration off" and one("tvModeLocation")["label"] == "Overseas location"
f = '"$focused"'
assert f == ["tvTopFast"], f
' || fail=1
python3 - "$work/home-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
assert [c["code"] for c in calls if c["call"] == "select"] == ["jp"], [c for c in calls if c["call"] == "select"]
# Regions without servers are never probed; each region with servers once per lane test.
targets = sorted(c["target"] for c in calls if c["call"] == "probe_start")
assert "10.0.0.1:443" in targets and not any(t.startswith("10.0.0.9") for t in targets), targets
PY

# The region page of the global lane from the card's location button: cards, figures, the
# favourites filter, and a pick that goes back to the home.
signed_in "$work/page"
drive page tv_home.json "[
  $(wait_text tvCardTitle 'Not protected'),
  {\"click\": \"tvModeLocation\"},
  $(wait_text tvPageTitle 'Location for all traffic'),
  $(wait_prop tvRegionLatency_jp text '35 ms'),
  $(wait_prop tvRegionLatency_fr text 'Timeout' 30000),
  {\"settle\": true},
  {\"tree\": \"$work/region-page.json\"},
  {\"screenshot\": \"$work/tv-region-page.png\"},
  {\"click\": \"tvFilterFavorites\"},
  {\"settle\": true},
  {\"tree\": \"$work/favorites.json\"},
  {\"click\": \"tvRegionCard_de\"},
  $(wait_text tvCardHeadline 'All traffic via Germany'),
  {\"settle\": true},
  {\"tree\": \"$work/back-home.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/region-page.json" '
assert tree["location"] == "/node_select" and tree["query"].get("lane") == "global", (tree["location"], tree["query"])
cards = [o["objectName"][len("tvRegionCard_"):] for o in sorted((o for o in objs if o["objectName"].startswith("tvRegionCard_") and not o["objectName"].startswith("tvRegionCardTitle")), key=lambda o: (o["rect"][1], o["rect"][0]))]
assert cards == ["intelligent", "de", "at", "ca", "fr", "it", "jp", "nl", "se", "gb", "us"], cards
lat = {o["objectName"][len("tvRegionLatency_"):]: o.get("text") for o in objs if o["objectName"].startswith("tvRegionLatency_")}
assert lat["jp"] == "35 ms" and lat["at"] == "450 ms" and lat["fr"] == "Timeout" and lat["it"] == "", lat
f = '"$focused"'
assert f == ["tvRegionCard_intelligent"], f
' || fail=1
check "$work/favorites.json" '
cards = [o["objectName"][len("tvRegionCard_"):] for o in objs if o["objectName"].startswith("tvRegionCard_") and not o["objectName"].startswith("tvRegionCardTitle")]
assert sorted(cards) == ["de", "intelligent"], cards
' || fail=1
check "$work/back-home.json" '
assert tree["location"] == "/home", tree["location"]
assert one("tvQuick_de")["checked"] is True
' || fail=1
python3 - "$work/page-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
assert [c["code"] for c in calls if c["call"] == "select"] == ["de"], [c for c in calls if c["call"] == "select"]
PY

# The region page's search: the filter's field takes the focus at once, the typed text filters
# the cards, and the arrow right at the end of the text goes to the first card.
signed_in "$work/search"
drive search tv_home.json "[
  $(wait_text tvCardTitle 'Not protected'),
  {\"click\": \"tvModeLocation\"},
  $(wait_text tvPageTitle 'Location for all traffic'),
  {\"click\": \"tvFilterSearch\"},
  $(wait_prop tvFilterSearchInput activeFocus true),
  {\"key\": \"j\"}, {\"key\": \"a\"},
  $(wait_text tvFilterSearchInput 'ja'),
  {\"settle\": true},
  {\"tree\": \"$work/search.json\"},
  {\"screenshot\": \"$work/tv-region-search.png\"},
  {\"key\": \"Right\"},
  $(wait_prop tvRegionCard_jp activeFocus true),
  {\"tree\": \"$work/search-right.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/search.json" '
cards = [o["objectName"][len("tvRegionCard_"):] for o in objs if o["objectName"].startswith("tvRegionCard_") and not o["objectName"].startswith("tvRegionCardTitle")]
assert cards == ["jp"], cards
f = '"$focused"'
assert f == ["tvFilterSearchInput"], f
' || fail=1
check "$work/search-right.json" '
f = '"$focused"'
assert f == ["tvRegionCard_jp"], f
' || fail=1

# The application lane: a route panel's "Other location" opens the region page of the
# application; a pick goes back to the applications page, where the panel opens again.
ROUTE=/tv_apps
signed_in "$work/applane"
drive applane tv_apps.json "[
  $(wait_text tvAppsTitle 'My apps'),
  {\"click\": \"tvAppTile_Mail\"},
  $(wait_text tvRouteTitle 'Route for Mail'),
  {\"click\": \"tvRouteRow_change\"},
  $(wait_text tvPageTitle 'Route for Mail'),
  {\"settle\": true},
  {\"tree\": \"$work/app-page.json\"},
  {\"screenshot\": \"$work/tv-region-page-app.png\"},
  {\"click\": \"tvRegionCard_us\"},
  $(wait_text tvRouteSubtitle 'Location · United States'),
  {\"settle\": true},
  {\"tree\": \"$work/reopened.json\"},
  {\"key\": \"Escape\"},
  {\"settle\": true},
  {\"tree\": \"$work/reopened-closed.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/app-page.json" '
assert tree["query"] == {"lane": "app", "app": "Mail"}, tree["query"]
cards = [o["objectName"][len("tvRegionCard_"):] for o in sorted((o for o in objs if o["objectName"].startswith("tvRegionCard_") and not o["objectName"].startswith("tvRegionCardTitle")), key=lambda o: (o["rect"][1], o["rect"][0]))]
assert cards == ["intelligent", "direct", "de", "jp", "us"], cards
assert not shown("tvFilterFavorites")
f = '"$focused"'
assert f == ["tvRegionCard_jp"], f
' || fail=1
check "$work/reopened.json" '
assert tree["location"] == "/tv_apps", tree["location"]
assert shown("tvRoutePanel") and text("tvRouteTitle") == "Route for Mail"
' || fail=1
check "$work/reopened-closed.json" '
assert not shown("tvRoutePanel")
f = '"$focused"'
assert f == ["tvAppTile_Mail"], f
' || fail=1
python3 - "$work/applane-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
assert [(c["app"], c["code"]) for c in calls if c["call"] == "select"] == [("Mail", "us")]
PY

# The servers' panel of the lane's region, by the remote: Japan with three servers, listed in
# natural name order. Without the automatic choice (the switch off) and no server pinned,
# nothing is marked and the automatic row, unavailable, has the focus; Down twice and OK pick
# "jp-2", which closes the panel. With "jp-10" pinned and the switch on, that row is marked
# and focused; the favourite row flips its star at once; Up to the automatic row and OK go
# back to the automatic choice.
python3 - "$scripts/tv_home.json" "$work" <<'PY'
import copy, json, sys
d = json.load(open(sys.argv[1]))
slots = d["slots"]
view = slots["vpn_init"]["snapshot"]["view"]
view["globalCode"], view["globalName"] = "jp", "Japan"
for r in slots["vpn_init"]["snapshot"]["catalog"]["global"]:
    if r["code"] == "jp":
        r["nodes"] = [{"name": "jp-10", "nodes": [{"type": "h2", "addr": "10.0.0.11:443"}]},
                      {"name": "jp-1", "nodes": [{"type": "h2", "addr": "10.0.0.1:443"}]},
                      {"name": "jp-2", "nodes": [{"type": "h2", "addr": "10.0.0.12:443"}]}]
slots["probe_start"]["by_target"]["10.0.0.12:443"] = {"posts": [{"kind": 11, "probe": "$id", "status": 0, "stage": "request", "delay_ms": 60, "steps": [{"name": "connect", "us": 2000}, {"name": "request", "us": 60000}]}]}
done = {"posts": [{"kind": 5, "request": "$id", "outcome": 0}]}
slots["select_optimize_node"] = done
slots["clear_optimize_node"] = done
off = copy.deepcopy(d)
off["slots"]["vpn_init"]["snapshot"]["view"]["autoOptimizeNode"] = False
json.dump(off, open(sys.argv[2] + "/servers.json", "w"))
pinned = copy.deepcopy(d)
pinned["slots"]["selected_optimize_node"] = {"node": "jp-10"}
json.dump(pinned, open(sys.argv[2] + "/pinned.json", "w"))
PY
in_row='
def in_row(row, name):  # the texts of the objects called name drawn within the row
    r = one(row)["rect"]
    return [o.get("text") for o in objs if o["objectName"] == name and r[0] <= o["rect"][0] < r[0] + r[2] and r[1] <= o["rect"][1] < r[1] + r[3]]
'
ROUTE=/home
signed_in "$work/servers"
scripts="$work" drive servers servers.json "[
  $(wait_text tvCardTitle 'Not protected'),
  {\"key\": \"Down\"},
  {\"key\": \"Return\"},
  $(wait_text tvRegionPanelTitle 'Japan'),
  $(wait_prop tvRegionNode_jp-2 text '60 ms'),
  $(wait_prop tvRegionNode_jp-1 text '35 ms'),
  {\"settle\": true},
  {\"tree\": \"$work/servers-open.json\"},
  {\"screenshot\": \"$work/tv-servers.png\"},
  {\"key\": \"Down\"},
  {\"key\": \"Down\"},
  {\"settle\": true},
  {\"tree\": \"$work/servers-focus.json\"},
  {\"screenshot\": \"$work/tv-servers-focus.png\"},
  {\"key\": \"Return\"},
  $(wait_prop tvQuick_jp activeFocus true),
  {\"settle\": true},
  {\"tree\": \"$work/servers-picked.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/servers-open.json" "$in_row"'
nodes = [o["objectName"][len("tvRegionNode_"):] for o in sorted((o for o in objs if o["objectName"].startswith("tvRegionNode_")), key=lambda o: o["rect"][1])]
assert nodes == ["jp-1", "jp-2", "jp-10"], nodes
assert text("tvRegionPanelCount") == "Servers: 3", text("tvRegionPanelCount")
assert in_row("tvRegionAuto", "tvRowTitle") == ["Auto"] and in_row("tvRegionAuto", "tvRowValue") == ["Unavailable"]
assert not any(o.get("checked") for o in objs if o["objectName"].startswith("tvRegionNode_") or o["objectName"] == "tvRegionAuto")
assert text("tvRegionNode_jp-10") == "Timeout" and shown("tvRegionRefresh") and text("tvRegionPanelHint") == "Access latency"
assert in_row("tvRegionFavorite", "tvRowValue") == ["\u2606"]
f = '"$focused"'
assert f == ["tvRegionAuto"], f
' || fail=1
check "$work/servers-focus.json" '
f = '"$focused"'
assert f == ["tvRegionNode_jp-2"], f
' || fail=1
check "$work/servers-picked.json" '
assert not shown("tvRegionPanel")
f = '"$focused"'
assert f == ["tvQuick_jp"], f
' || fail=1
python3 - "$work/servers-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
picks = [(c["lane"], c["code"], c["node"], c["app"]) for c in calls if c["call"] == "select_optimize_node"]
assert picks == [(0, "jp", "jp-2", "")], picks
assert not [c for c in calls if c["call"] in ("select", "clear_optimize_node")], "the region was already the lane's"
PY

signed_in "$work/pinned"
scripts="$work" drive pinned pinned.json "[
  $(wait_text tvCardTitle 'Not protected'),
  {\"key\": \"Down\"},
  {\"key\": \"Return\"},
  $(wait_text tvRegionPanelTitle 'Japan'),
  $(wait_prop tvRegionNode_jp-1 text '35 ms'),
  {\"settle\": true},
  {\"tree\": \"$work/pinned-open.json\"},
  {\"screenshot\": \"$work/tv-servers-pinned.png\"},
  {\"key\": \"Down\"},
  {\"key\": \"Down\"},
  {\"key\": \"Return\"},
  {\"settle\": true},
  {\"tree\": \"$work/pinned-favorite.json\"},
  {\"key\": \"Up\"},
  {\"key\": \"Up\"},
  {\"key\": \"Up\"},
  {\"key\": \"Up\"},
  {\"key\": \"Up\"},
  {\"settle\": true},
  {\"tree\": \"$work/pinned-up.json\"},
  {\"key\": \"Return\"},
  $(wait_prop tvQuick_jp activeFocus true),
  {\"settle\": true},
  {\"tree\": \"$work/pinned-auto.json\"}
]" TAVO_UI_WINDOW=1920x1080 || fail=1
check "$work/pinned-open.json" "$in_row"'
marked = [o["objectName"] for o in objs if o.get("checked") and o["objectName"].startswith(("tvRegionNode_", "tvRegionAuto"))]
assert marked == ["tvRegionNode_jp-10"], marked
assert in_row("tvRegionAuto", "tvRowTitle") == ["Auto"] and in_row("tvRegionAuto", "tvRowValue") == []
f = '"$focused"'
assert f == ["tvRegionNode_jp-10"], f
' || fail=1
check "$work/pinned-favorite.json" "$in_row"'
assert one("tvRegionFavorite")["checked"] is True and in_row("tvRegionFavorite", "tvRowValue") == ["\u2605"]
assert shown("tvRegionPanel"), "the favourite row keeps the panel open"
' || fail=1
check "$work/pinned-up.json" '
f = '"$focused"'
assert f == ["tvRegionAuto"], f
' || fail=1
check "$work/pinned-auto.json" '
assert not shown("tvRegionPanel")
' || fail=1
python3 - "$work/pinned-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [j for j in map(json.loads, open(sys.argv[1])) if "call" in j]
assert [(c["lane"], c["favorite"]) for c in calls if c["call"] == "favorite_region"] == [(0, 1)]
assert [(c["lane"], c["code"]) for c in calls if c["call"] == "clear_optimize_node"] == [(0, "jp")]
assert not [c for c in calls if c["call"] in ("select", "select_optimize_node")]
PY

if [ -n "${TV_SHOTS:-}" ]; then mkdir -p "$TV_SHOTS"; cp "$work"/*.png "$TV_SHOTS"/; fi
exit $fail

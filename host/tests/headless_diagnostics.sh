#!/usr/bin/env bash
# The "Active Connections" page headless through tavo-host, fed by the stand-in tunnel's
# console (TAVO_STANDIN_CONSOLE): the golden "conn" and "proxy" listings (cards in order with
# their figures, a tag filter, the TCP link-quality panel opened), an empty listing and a
# console that prints nothing (the time-out). Arguments: HOST APP CORE SCRIPTS LISTINGS.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
listings="$5"
shots="${TAVO_DIAG_SHOTS:-$work}"
export TZ=UTC
ROUTE=/debug/connections

signed_in "$work/golden" tok-diag
drive golden connect.json "$(cat <<STEPS
[$(wait_text figure_Total 6), {"settle": true},
 {"tree": "$work/golden-app.json"}, {"screenshot": "$shots/connections-app.png"},
 {"key": "carrier:17", "object": "connFilterInput"},
 $(wait_text connFilterLine "1 matched / 6 total" 10000),
 {"tree": "$work/golden-filtered.json"}, {"screenshot": "$shots/connections-filtered.png"},
 {"click": "connClearFilter"},
 {"click": "connTabProxy"},
 $(wait_text figure_Total 3), {"settle": true},
 {"click": "connTcpHeader_0"}, {"settle": true},
 {"tree": "$work/golden-proxy.json"}, {"screenshot": "$shots/connections-proxy.png"}]
STEPS
)" TAVO_STANDIN_CONSOLE="$listings" || fail=1

check "$work/golden-app.json" '
assert tree["location"] == "/debug/connections", tree["location"]
for name, want in {"figure_Total": "6", "figure_TCP": "4", "figure_UDP": "2",
                   "figure_GlobalUp": "2.0 MB/s", "figure_ProxyUp": "2.0 MB/s", "figure_DirectUp": "1.6 KB/s",
                   "figure_GlobalDown": "50 MB/s", "figure_ProxyDown": "50 MB/s", "figure_DirectDown": "20 KB/s"}.items():
    assert text(name) == want, f"{name}: {text(name)}"
cards = by_y("connCard_")
assert len(cards) == 6, len(cards)
assert [o["objectName"] for o in cards] == [f"connCard_{i}" for i in range(6)]
assert text("connChip_0_0") == "TCP" and text("connChip_0_1") == "Communicating" and text("connChip_0_2") == "Direct"
assert text("connChip_1_3") == "carrier #4", text("connChip_1_3")
assert text("connMetric_0_0") == "\u2b06\ufe0f 1.5 KB/s", text("connMetric_0_0")
assert not shown("connMetric_2_0"), "a UDP row shows traffic chips"
assert text("connLine_4_Port") == "51000"
assert text("connFilterLine").startswith("Search by value or use tag:value, for example: tcp  remote:")
' || fail=1
check "$work/golden-filtered.json" '
cards = by_y("connCard_")
assert len(cards) == 1, len(cards)
assert text("connChip_0_3") == "carrier #17"
assert text("figure_Total") == "6", "the figures count every row"
assert shown("connClearFilter")
' || fail=1
check "$work/golden-proxy.json" '
assert len(by_y("connCard_")) == 3
assert text("connTcpTitle_0") == "\u25b4 Link quality · 14", text("connTcpTitle_0")
assert text("connMetric_0_5") == "\U0001f9ec 2/8 · exclusive · pressured · DNS only", text("connMetric_0_5")
assert text("connMetric_1_5") == "\U0001f9ec 0/8 · idle 2m05s", text("connMetric_1_5")
assert text("figure_Up") == "4.5 KB/s" and text("figure_Down") == "65 KB/s", (text("figure_Up"), text("figure_Down"))
' || fail=1

# An empty listing, then a console that prints nothing.
mkdir -p "$work/empty-console" "$work/silent-console"
printf 'active connections: 0 (matched 0)\n' > "$work/empty-console/conn.txt"
signed_in "$work/empty" tok-diag
drive empty connect.json "[$(wait_text connEmptyTitle "No active connections."), {\"tree\": \"$work/empty.json\"}, {\"screenshot\": \"$shots/connections-empty.png\"}]" \
  TAVO_STANDIN_CONSOLE="$work/empty-console" || fail=1
check "$work/empty.json" '
assert text("figure_Total") == "0" and text("connEmptyText") == "The page keeps polling `conn` every second."
assert not by_y("connCard_")
' || fail=1
signed_in "$work/silent" tok-diag
drive silent connect.json "[$(wait_text connError "Timed out while waiting for connection data."), {\"settle\": true}, {\"tree\": \"$work/silent.json\"}, {\"screenshot\": \"$shots/connections-timeout.png\"}]" \
  TAVO_STANDIN_CONSOLE="$work/silent-console" || fail=1
check "$work/silent.json" '
assert text("figure_Total") == "--"
assert shown("connSpinner") or text("connEmptyTitle") == "Waiting for connection data."
' || fail=1

# The report page: an invalid address stops the send with the message under the field; the
# log switch is stored; "View logs" opens the log viewer on the host's log, newest line first,
# wrapped and then one screen line per log line.
ROUTE=/report
signed_in "$work/report" tok-diag
printf 'first line\nsecond line with a long tail %s\nthird line\n' "$(printf 'x%.0s' $(seq 1 300))" > "$work/report/network.log"
drive report connect.json "$(cat <<STEPS
[$(wait_text reportTitle "Report a problem"),
 {"key": "The page froze", "object": "reportDescription"},
 {"key": "not-an-address", "object": "reportEmailInput"},
 {"click": "reportSend"},
 $(wait_text reportEmailError "Please enter a valid e-mail address." 10000),
 {"tree": "$work/report-invalid.json"}, {"screenshot": "$shots/report-invalid.png"},
 {"click": "reportWithLog"}, {"settle": true},
 {"tree": "$work/report-nolog.json"},
 {"click": "reportViewLogs"},
 $(wait_text pageTopBarTitle "Logs"), {"settle": true},
 {"tree": "$work/logview-wrapped.json"}, {"screenshot": "$shots/logview-wrapped.png"},
 {"click": "logLineMode"}, {"settle": true},
 {"tree": "$work/logview-lines.json"}, {"screenshot": "$shots/logview-lines.png"}]
STEPS
)" || fail=1
check "$work/report-invalid.json" '
assert tree["location"] == "/report"
assert one("reportWithLog")["checked"] is True
' || fail=1
check "$work/report-nolog.json" '
assert one("reportWithLog")["checked"] is False
' || fail=1
python3 - "$work/report/preferences.json" <<'PY' || fail=1
import json, sys
prefs = json.load(open(sys.argv[1]))
assert prefs.get("tavoapp.com.tavo.cc/reportWithLogFile") is False, prefs
PY
check "$work/logview-wrapped.json" '
assert tree["location"] == "/log_view", tree["location"]
lines = [o["text"] for o in by_y("lineListLine")]
assert "first line" in lines and "third line" in lines, lines
assert lines.index("third line") < lines.index("first line"), lines
assert not shown("logCopy"), "copying is for the debug tools"
# The mode button on the title line of the header, after the title.
mode, title, bar = one("logLineMode")["rect"], one("pageTopBarTitle")["rect"], one("logViewTopBar")["rect"]
assert abs((mode[1] + mode[3] / 2) - (title[1] + title[3] / 2)) < 3 and mode[0] > title[0] and mode[1] + mode[3] <= bar[1] + bar[3], ("the mode button off the title line", mode, title, bar)
long = [o for o in objs if o["objectName"] == "lineListLine" and o["text"].startswith("second line")][0]
assert long["rect"][3] > 30, "a long line wraps"
' || fail=1
check "$work/logview-lines.json" '
long = [o for o in objs if o["objectName"] == "lineListLine" and o["text"].startswith("second line")][0]
assert long["rect"][3] < 30, "one screen line per log line"
' || fail=1

# The TV form of the report page: the same check of the address, the log row's switch.
ROUTE=/report LAYOUT=tv
signed_in "$work/tvreport" tok-diag
drive tvreport connect.json "$(cat <<STEPS
[$(wait_text reportTitle "Report a problem"),
 {"key": "No picture", "object": "reportDescription"},
 {"key": "still not an address", "object": "reportEmailInput"},
 {"click": "reportSend"},
 $(wait_text reportEmailError "Please enter a valid e-mail address." 10000),
 {"click": "reportWithLogRow"}, {"settle": true},
 {"tree": "$work/tvreport.json"}, {"screenshot": "$shots/report-tv.png"}]
STEPS
)" || fail=1
check "$work/tvreport.json" '
assert tree["page"] == "TvReportPage", tree["page"]
assert one("reportWithLogRow")["checked"] is False
' || fail=1
unset LAYOUT

# The VPN console's notices preview: the long sample notice under its title, and a toast of
# each kind from its button.
ROUTE=/debug
signed_in "$work/preview" tok-diag
drive preview connect.json "$(cat <<STEPS
[{"settle": true}, {"click": "debugNoticesPreview"}, {"settle": true},
 {"tree": "$work/preview-short.json"},
 {"click": "previewLongNotice"}, {"click": "previewToastWarning"}, {"settle": true},
 {"tree": "$work/preview-long.json"}, {"screenshot": "$shots/notices-preview.png"}]
STEPS
)" || fail=1
check "$work/preview-short.json" '
assert tree["location"] == "/debug", tree["location"]
assert shown("previewNotice") and shown("previewToastSuccess") and shown("previewToastInfo")
assert one("previewLongNotice")["checked"] is False and one("previewLargeText")["checked"] is False
' || fail=1
check "$work/preview-long.json" '
assert one("previewLongNotice")["checked"] is True
assert shown("toastCard"), "the warning button shows a toast"
' || fail=1

# The console's app-bar buttons open the two previews: the notices preview, then (back on the
# console) the home cards preview.
signed_in "$work/menu" tok-diag
drive menu connect.json "$(cat <<STEPS
[{"wait_text": {"object": "debugTopBar", "property": "title", "text": "Debug", "timeout_ms": 60000}},
 {"wait_text": {"object": "debugNoticesPreview", "property": "tooltip", "text": "Notices preview", "timeout_ms": 10000}},
 {"wait_text": {"object": "debugHomeCardsPreview", "property": "tooltip", "text": "Home cards preview", "timeout_ms": 10000}},
 {"tree": "$work/menu-open.json"},
 {"click": "debugNoticesPreview"},
 {"wait_count": {"object": "noticesPreview", "count": 1, "timeout_ms": 20000}}, {"tree": "$work/menu-notices.json"},
 {"screenshot": "$shots/console-menu-notices.png"},
 {"link": "/setting"},
 {"wait_text": {"object": "settingsTopBar", "property": "title", "text": "Preferences", "timeout_ms": 30000}},
 {"link": "/debug"},
 {"wait_text": {"object": "debugTopBar", "property": "title", "text": "Debug", "timeout_ms": 30000}},
 {"click": "debugHomeCardsPreview"},
 {"wait_count": {"object": "homeCardsPreview", "count": 1, "timeout_ms": 20000}},
 {"tree": "$work/menu-cards.json"}, {"screenshot": "$shots/console-menu-cards.png"}]
STEPS
)" || fail=1
check "$work/menu-open.json" '
assert one("consoleWrapToggle")["label"] == "Wrap: On"
# The app bar holds the two preview buttons and the wrap button, nothing else.
row = one("debugActions")["rect"]
inside = sorted(o["objectName"] for o in objs if o["objectName"] and "rect" in o and o is not one("debugActions")
                and row[0] <= o["rect"][0] and o["rect"][0] + o["rect"][2] <= row[0] + row[2] + 0.5
                and row[1] <= o["rect"][1] and o["rect"][1] + o["rect"][3] <= row[1] + row[3] + 0.5)
assert inside == ["consoleWrapToggle", "debugHomeCardsPreview", "debugNoticesPreview", "tavoButtonLabel"], inside
assert not shown("noticesPreview") and not shown("homeCardsPreview")
' || fail=1
check "$work/menu-notices.json" 'assert tree["location"] == "/debug" and shown("noticesPreview") and not shown("homeCardsPreview")' || fail=1
check "$work/menu-cards.json" 'assert tree["location"] == "/debug" and shown("homeCardsPreview") and not shown("noticesPreview")' || fail=1

# The VPN console on the stand-in's canned console: a command of spaces does nothing; "conn"
# is echoed at once and its output pieces follow, one line each; a command the console does not
# know prints nothing after its echo. Unwrapped, long lines run past the pane's width.
signed_in "$work/console" tok-diag
drive console connect.json "$(cat <<STEPS
[{"settle": true},
 {"key": "   ", "object": "consoleCommandField"}, {"click": "consoleSendButton"}, {"settle": true},
 {"tree": "$work/console-blank.json"},
 {"key": "conn", "object": "consoleCommandField"}, {"click": "consoleSendButton"}, {"wait_text": {"object": "consoleOutput", "matches": "[\\\\s\\\\S]*dns\\\\.example\\" carrier=None[\\\\s\\\\S]*", "timeout_ms": 30000}}, {"settle": true},
 {"tree": "$work/console-conn.json"}, {"screenshot": "$shots/vpn-console.png"},
 {"click": "consoleWrapToggle"},
 {"wait_text": {"object": "consoleWrapToggle", "property": "label", "text": "Wrap: Off", "timeout_ms": 10000}},
 {"key": "nosuch", "object": "consoleCommandField"}, {"click": "consoleSendButton"}, {"settle": true},
 {"tree": "$work/console-unwrapped.json"}, {"screenshot": "$shots/vpn-console-unwrapped.png"},
 {"link": "/setting"},
 {"wait_text": {"object": "settingsTopBar", "property": "title", "text": "Preferences", "timeout_ms": 30000}},
 {"link": "/debug"},
 {"wait_text": {"object": "consoleWrapToggle", "property": "label", "text": "Wrap: On", "timeout_ms": 30000}},
 {"settle": true}, {"tree": "$work/console-reopened.json"}, {"screenshot": "$shots/vpn-console-empty.png"}]
STEPS
)" TAVO_STANDIN_CONSOLE="$listings" || fail=1
# The first page and a reopened one start empty: an empty pane, no placeholder text in it
# (nothing shown above the command field).
for blank in console-blank console-reopened; do
  check "$work/$blank.json" '
assert one("consoleOutput")["text"] == "", repr(one("consoleOutput")["text"])
pane, field = one("debugConsole")["rect"], one("consoleCommandField")["rect"]
inside = [t["text"] for t in tree["shownTexts"]
          if pane[1] <= t["rect"][1] and t["rect"][1] + t["rect"][3] <= field[1] and pane[0] <= t["rect"][0] <= pane[0] + pane[2]]
assert not inside, ("an empty console shows a placeholder", inside)
' || { echo "FAIL: $blank"; fail=1; }
done
check "$work/console-blank.json" 'assert one("debugTopBar") and one("consoleWrapToggle")["label"] == "Wrap: On"' || fail=1
check "$work/console-conn.json" '
out = one("consoleOutput")["text"]
# the echo, then each output piece as an entry of its own, one line each
want = "\n> conn\n" + "".join("\n" + l.rstrip("\n") for l in open("'"$listings"'/conn.txt"))
assert out == want, (out[:200], want[:200])
assert one("consoleOutput")["rect"][2] <= one("debugConsole")["rect"][2], "wrapped output stays in the pane"
' || fail=1
check "$work/console-unwrapped.json" '
out = one("consoleOutput")["text"]
assert out.endswith("\n> nosuch\n"), repr(out[-60:])
assert one("consoleOutput")["rect"][2] > one("debugConsole")["rect"][2], "unwrapped lines run past the pane"
' || fail=1

exit $fail

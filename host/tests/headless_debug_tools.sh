#!/usr/bin/env bash
# The debug-tools panels headless through tavo-host on the scripted fake core, reached as a user
# reaches them: the about page's hidden unlock, then the settings page (or, on TV, its debug
# row). The panel's rows in order, the endpoint switch through the core's selection (the entry
# in use sends nothing, another one is switched to), "To Any Page", "Hide Debug Tool", and
# "Clear all info": after its confirmation the preferences, the secure store, the login token
# cache and the network log are gone on disk, the core reset its state and cleared its history,
# and App quit. The icon style switch stores its preference and the host gets it with the
# inputs. Then the VPN console's home cards preview with the invite card's two faces.
# Arguments: HOST APP CORE SCRIPTS.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
shots="${TAVO_DEBUG_SHOTS:-$work}"
code="Hd7Kq2Lm9Xp4Rt6Vw3"
export TAVO_DEBUG_CODE_SHA256=$(printf '%s' "$code" | sha256sum | cut -d' ' -f1)
wait_home='{"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}}, {"settle": true}'
unlock="{\"link\": \"/about\"}, {\"settle\": true}, {\"click\": \"aboutLogo\"}, {\"click\": \"aboutLogo\"}, {\"click\": \"aboutLogo\"},
  {\"settle\": true}, {\"key\": \"$code\", \"object\": \"darkTextInput\"}, {\"click\": \"debugCodeConfirm\"}, {\"settle\": true}"
panel='{"link": "/setting"}, {"settle": true}, {"scroll_to": "advancedBlock"}, {"settle": true}'

# The panel, the endpoint switch, "To Any Page" and "Hide Debug Tool".
signed_in "$work/panel" tok-debug
drive panel debug_tools.json "[$wait_home, {\"link\": \"/setting\"}, {\"settle\": true}, {\"tree\": \"$work/locked.json\"},
  $unlock, $panel,
  $(wait_text debugSwitchEndpointTitle "Switch Business Endpoint" 20000),
  {\"tree\": \"$work/panel.json\"}, {\"screenshot\": \"$shots/debug-panel.png\"},
  {\"scroll_to\": \"debugIconStyle\"}, {\"click\": \"debugIconStyleSwitch\"}, {\"tree\": \"$work/icons.json\"},
  {\"scroll_to\": \"debugSwitchEndpoint\"}, {\"click\": \"debugSwitchEndpoint\"}, {\"settle\": true},
  {\"tree\": \"$work/endpoints.json\"}, {\"screenshot\": \"$shots/debug-endpoints.png\"},
  {\"click\": \"debugEndpoint_0\"}, {\"settle\": true},
  {\"scroll_to\": \"debugSwitchEndpoint\"}, {\"click\": \"debugSwitchEndpoint\"}, {\"settle\": true}, {\"click\": \"debugEndpoint_1\"}, {\"settle\": true},
  {\"tree\": \"$work/switched.json\"}, {\"screenshot\": \"$shots/debug-endpoint-switched.png\"}, {\"settle\": true},
  {\"scroll_to\": \"debugToAnyPage\"}, {\"click\": \"debugToAnyPage\"}, {\"settle\": true},
  {\"key\": \"/log_view\"}, {\"screenshot\": \"$shots/debug-route.png\"},
  {\"click\": \"debugRouteGo\"}, {\"settle\": true}, {\"tree\": \"$work/route.json\"},
  $panel, {\"scroll_to\": \"debugHide\"}, {\"click\": \"debugHide\"}, {\"settle\": true}, {\"tree\": \"$work/hidden.json\"}]" || fail=1
check "$work/locked.json" '
assert not shown("advancedBlock") and not shown("debugToolBox"), "the debug tools show before the unlock"
' || fail=1
check "$work/panel.json" '
names = [o["objectName"] for o in sorted((o for o in objs if "rect" in o and o["objectName"].startswith("debug") and o["objectName"].endswith("Title")
                                          and o["objectName"] != "debugIconStyleTitle"), key=lambda o: o["rect"][1])]
want = ["debugHide", "debugClearAll", "debugUploadLog", "debugDeleteLog", "debugViewLog", "debugVpnDebug",
        "debugActiveConnections", "debugToAnyPage", "debugAutoOptimize", "debugSwitchEndpoint"]
assert [n[:-len("Title")] for n in names] == want, names
assert text("debugToolLabel") == "Debug Tool"
assert text("debugAutoOptimizeTitle") == "Auto Optimize: ON", text("debugAutoOptimizeTitle")
assert text("debugIconStyleTitle") == "应用图标 · 首字母"
assert one("debugHide")["rect"][1] < one("debugIconStyle")["rect"][1] < one("debugClearAll")["rect"][1]
' || fail=1
# The icon style: the switch follows the stored preference, and the host gets it with the inputs
# (once at the start, once after the change), never the account's fields.
check "$work/icons.json" '
assert one("debugIconStyleSwitch") and text("debugIconStyleSubtitle").startswith("开启：首字母")
' || fail=1
python3 - "$work/panel/preferences.json" "$work/panel-err.txt" <<'PY' || fail=1
import json, sys
prefs = json.load(open(sys.argv[1]))
assert prefs.get("tavoapp.com.tavo.cc/useAppInitialIcons") is True, prefs
lines = [l.strip() for l in open(sys.argv[2]) if l.startswith("tavo-host: context")]
assert lines == ["tavo-host: context widgetLocale=en useAppInitialIcons=false",
                 "tavo-host: context widgetLocale=en useAppInitialIcons=true"], lines
assert not any("tok-debug" in l for l in open(sys.argv[2])), "the host logged the session token"
PY
check "$work/endpoints.json" '
assert text("debugEndpointTitle") == "Switch Business Endpoint"
assert text("debugEndpointCurrent") == "Current:\n[Current] HTTPS\nhttps://api.tavo.cc", text("debugEndpointCurrent")
def inside(name, tile):
    r = one(tile)["rect"]
    return [o.get("text") for o in objs if o["objectName"] == name
            and r[0] <= o["rect"][0] and o["rect"][0] + o["rect"][2] <= r[0] + r[2]
            and r[1] <= o["rect"][1] and o["rect"][1] + o["rect"][3] <= r[1] + r[3]]
assert [inside("tvRowTitle", f"debugEndpoint_{i}") for i in range(3)] == [["HTTPS"], ["VLESS"], ["NO_DNS"]]
assert inside("tvRowSubtitle", "debugEndpoint_1") == ["edge.tavo.cc (1.2.3.4:443)"], inside("tvRowSubtitle", "debugEndpoint_1")
assert one("debugEndpoint_0")["checked"] is True and one("debugEndpoint_1")["checked"] is False
' || fail=1
check "$work/switched.json" '
msgs = [o.get("text") for o in objs if o["objectName"] == "noticeMessage"]
assert "Business endpoint switched" in msgs or any("switched" in (m or "").lower() for m in msgs), msgs
' || fail=1
check "$work/route.json" '
assert tree["location"] == "/log_view", tree["location"]
' || fail=1
check "$work/hidden.json" '
assert not shown("debugToolBox") and not shown("socks5Card"), "Hide Debug Tool left the tools"
' || fail=1
python3 - "$work/panel-journal.jsonl" <<'PY' || fail=1
import json, sys
calls = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
switches = [c for c in calls if c.get("call") == "switch_endpoint"]
assert len(switches) == 1, switches  # the entry in use sent nothing
s = switches[0]
assert s["type"] == 1 and s["ip"] == "1.2.3.4" and s["port"] == 443 and s["domain"] == "edge.tavo.cc", s
selects = [c for c in calls if c.get("call") == "select_endpoint"]
assert [c["force"] for c in selects][:2] == [0, 1], selects  # the panel's first load, then the refresh
PY

# "Clear all info": the confirmation, then every store gone on disk and App closed.
signed_in "$work/wipe" tok-wipe
python3 - "$work/wipe/preferences.json" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
p.update({"tavoapp.com.tavo.cc/userId": 7, "tavoapp.com.tavo.cc/userEmail": "w@tavo.cc",
          "tavoapp.com.tavo.cc/reportWithLogFile": False, "tavoapp.com.tavo.cc/useAppInitialIcons": True})
json.dump(p, open(sys.argv[1], "w"))
PY
printf 'tok-wipe' > "$work/wipe/login.cache"
printf 'a log line\n' > "$work/wipe/network.log"
drive wipe debug_tools.json "[$wait_home, $unlock, $panel,
  {\"scroll_to\": \"debugClearAll\"}, {\"click\": \"debugClearAll\"}, $(wait_text confirmTitle Tip 30000), {\"tree\": \"$work/wipe-confirm.json\"},
  {\"screenshot\": \"$shots/debug-clear-confirm.png\"}, {\"click\": \"confirmAccept\"}, {\"sleep_ms\": 30000},
  {\"tree\": \"$work/wipe-not-closed.json\"}]" || fail=1
check "$work/wipe-confirm.json" '
assert text("confirmTitle") == "Tip"
assert text("confirmMessage").startswith("\u26a0\ufe0f High-risk action: This will clear all local data and exit the app."), text("confirmMessage")
' || fail=1
[ ! -e "$work/wipe-not-closed.json" ] || { echo "FAIL: App stayed open after the wipe"; fail=1; }
python3 - "$work/wipe" "$work/wipe-journal.jsonl" <<'PY' || fail=1
import json, os, sys
d, journal = sys.argv[1], sys.argv[2]
prefs = json.load(open(f"{d}/preferences.json"))
assert not [k for k in prefs if k.startswith("tavoapp.")], prefs
secure = json.load(open(f"{d}/secure_store.json"))
assert secure == {}, secure
assert open(f"{d}/login.cache").read() == "", "the login token cache still holds a token"
assert not os.path.exists(f"{d}/network.log"), "the network log is still there"
calls = [json.loads(l).get("call") for l in open(journal) if l.strip()]
assert "reset_to_defaults" in calls and "clear_connection_history" in calls, calls
PY

# The TV panel beside the settings page's debug row.
signed_in "$work/tv" tok-debug
LAYOUT=tv ROUTE=/setting drive tv debug_tools.json "[{\"settle\": true}, $unlock, {\"link\": \"/setting\"}, {\"settle\": true},
  {\"click\": \"tvSettingsRow_debug\"}, {\"settle\": true}, {\"tree\": \"$work/tv.json\"},
  {\"screenshot\": \"$shots/debug-tv-panel.png\"}, {\"click\": \"tvDebugClearAll\"},
  {\"wait_count\": {\"object\": \"confirmTitle\", \"count\": 1, \"timeout_ms\": 30000}},
  {\"tree\": \"$work/tv-confirm.json\"}, {\"screenshot\": \"$shots/debug-tv-clear-confirm.png\"},
  {\"click\": \"confirmCancel\"}, {\"settle\": true}, {\"tree\": \"$work/tv-cancelled.json\"}]" || fail=1
check "$work/tv.json" '
assert text("tvDebugCaption") == "DEBUG"
rows = [o["objectName"] for o in sorted((o for o in objs if "rect" in o and o["objectName"].startswith("tvDebug")
                                         and o["objectName"] not in ("tvDebugCaption", "tvDebugPanel")), key=lambda o: o["rect"][1])]
assert rows == ["tvDebugViewLog", "tvDebugUploadLog", "tvDebugDeleteLog", "tvDebugVpnDebug", "tvDebugActiveConnections",
                "tvDebugSwitchEndpoint", "tvDebugClearAll", "tvDebugHide"], rows
# At most 420 wide in the TV design, which the page frame scales to the screen.
assert one("tvDebugPanel")["rect"][2] <= 420 * one("tvDesignBox")["rect"][2] / 960 + 0.5
' || fail=1
check "$work/tv-confirm.json" '
assert text("confirmTitle") == "\u26a0\ufe0f Clear all local data and exit the app? This cannot be undone.", text("confirmTitle")
assert text("confirmAccept") == "Clear" or any(o.get("text") == "Clear" for o in objs)
' || fail=1
check "$work/tv-cancelled.json" '
assert shown("tvDebugPanel"), "a cancelled wipe closed something"
' || fail=1
python3 - "$work/tv" <<'PY' || fail=1
import json, sys
secure = json.load(open(f"{sys.argv[1]}/secure_store.json"))
assert secure.get("com.tavo.cc/token") == "tok-debug", "a cancelled wipe removed the session"
PY

# The VPN console's home cards preview, reached as a user reaches it: the unlock, the settings
# page's "VPN Debug" row, then (once the unlock's toast has gone from over it) the preview button
# in the console's app bar. The sample figures as the live traffic card shows them.
signed_in "$work/cards" tok-debug
drive cards connect.json "[$wait_home, $unlock, $panel,
  {\"scroll_to\": \"debugVpnDebug\"}, {\"click\": \"debugVpnDebug\"},
  {\"wait_text\": {\"object\": \"debugTopBar\", \"property\": \"title\", \"text\": \"Debug\", \"timeout_ms\": 30000}},
  {\"wait_count\": {\"object\": \"toastCard\", \"count\": 0, \"timeout_ms\": 30000}},
  {\"click\": \"debugHomeCardsPreview\"},
  $(wait_text previewHeading_0 "Developer preview · presentation only."),
  {\"tree\": \"$work/cards.json\"}, {\"screenshot\": \"$shots/home-cards-preview.png\"},
  {\"scroll_to\": \"previewInviteWaiting\"}, $(wait_text previewInviteWaitingMessage "Less than a day left to enter a friend's code"),
  {\"screenshot\": \"$shots/home-cards-preview-invite.png\"}]" || fail=1
check "$work/cards.json" '
assert text("pageTopBarTitle") == "Home cards preview" or any(o.get("text") == "Home cards preview" for o in objs)
assert [o["text"] for o in by_y("downRate")] == ["9.98", "--"], [o["text"] for o in by_y("downRate")]
assert [o["text"] for o in by_y("upRate")][0].startswith("\u2191 385.9 Kbps"), [o["text"] for o in by_y("upRate")]
assert [o["text"] for o in by_y("sessionAmount")][0].endswith("984.6 MB")
assert text("noticeRowTitle") == "Singapore maintenance"
assert [text(f"previewHeading_{i}") for i in range(6)] == ["Developer preview · presentation only.", "公告",
                                                             "即時流量 · 已連線", "即時流量 · 未連線",
                                                             "邀請碼 · 詢問", "邀請碼 · 預填"]
# The two invite cards: the question with 6 days left, the waiting code with under a day.
assert text("previewInviteQuestionMessage") == "Days left to enter a friend\x27s code: 6", text("previewInviteQuestionMessage")
assert text("previewInviteQuestionBody") == "Did a friend invite you to Tavo?"
assert [one(n)["label"] for n in ("previewInviteQuestionDecline", "previewInviteQuestionAccept")] == ["No", "Yes"]
assert [one(n)["label"] for n in ("previewInviteWaitingDecline", "previewInviteWaitingAccept")] == ["Maybe later", "Use this code"]
assert text("previewInviteWaitingMessage") == "Less than a day left to enter a friend\x27s code"
assert text("previewInviteWaitingBody") == "Enter a friend\x27s invite code"
' || fail=1

exit $fail

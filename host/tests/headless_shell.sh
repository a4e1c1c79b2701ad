#!/usr/bin/env bash
# The desktop shell headless through tavo-host: the tray menu's model signed out, disconnected
# and connected (the scripted fake core), the frameless window's title bar and sidebar at
# 1120, with the sidebar hidden and at 719 wide, the VPN-permission prompt of a refused
# connect (allowing it connects again), the approval prompt of a scripted host call, and the
# VPN permission pages over the host's answer (granted by the tunnel stand-in; refused by a
# daemon socket that lets nobody in).
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
shots="${TAVO_SHELL_SHOTS:-$work}"

trees() { # python over the saved trees of $work
  python3 - "$work" || fail=1
}

# Signed out, then signed in: disconnected and connected.
out="$work/out"; mkdir -m 700 "$out"
printf '{"tavoapp.com.tavo.cc/haveSkipLogin": true}' > "$out/preferences.json"
drive out connect.json "$(cat <<STEPS
[{"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}}, {"settle": true},
 {"tree": "$work/signed-out.json"}]
STEPS
)" || fail=1
signed_in "$work/in" tok-shell
drive in connect.json "$(cat <<STEPS
[{"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}}, {"settle": true},
 {"tree": "$work/disconnected.json"}, {"screenshot": "$shots/shell-home.png"},
 {"click": "connectButton"},
 {"wait_text": {"object": "connectLabel", "text": "Disconnect", "timeout_ms": 60000}}, {"settle": true},
 {"tree": "$work/connected.json"}]
STEPS
)" || fail=1
trees <<'PY'
import json, sys
work = sys.argv[1]
def menu(name):
    return json.load(open(f"{work}/{name}.json"))["trayMenu"]["items"]
def keys(items):
    return [i.get("key", "-") for i in items]
out = menu("signed-out")
assert keys(out) == ["login", "-", "toggle_window", "exit_app"], keys(out)
assert out[0]["disabled"] is True and out[0]["label"], out[0]
assert out[2]["label"] == "Hide window", out[2]
assert out[3]["keyEquivalent"] == "q" and out[3]["keyEquivalentModifierMask"] == 1048576, out[3]
dis = menu("disconnected")
assert keys(dis)[0] == "connect" and keys(dis)[-2:] == ["toggle_window", "exit_app"], keys(dis)
con = menu("connected")
assert keys(con)[0] == "disconnect", keys(con)
ids = [i["id"] for i in con]
assert all(1024 <= i <= 65534 for i in ids) and len(set(ids)) == len(ids), ids
# No token or e-mail anywhere in the menu.
assert "tok-shell" not in json.dumps(con)
# The title bar's buttons at the window's top right; the home row lit.
tree = json.load(open(f"{work}/disconnected.json"))
objs = {}
for o in tree["objects"]:
    objs.setdefault(o["objectName"], []).append(o)
close = objs["windowButton_close"][0]["rect"]
assert close[0] + close[2] > 1120 - 20 and close[1] < 20, close
acts = [o["objectName"] for o in tree["objects"] if o["objectName"].startswith("titleBarAction_")]
assert acts == ["titleBarAction_expand"], acts
rows = [o.get("checked") for o in objs["sidebarRow"]]
assert rows == [True, False, False], rows
assert objs["sidebarAccountName"][0]["text"] == "Sign in / Sign up", objs["sidebarAccountName"]
assert "trayControllerProvider" in tree["providers"], tree["providers"]
# The desktop home sits in the desktop shell scope, its tab on screen.
assert objs["desktopShellScope"][0]["checked"] is True and objs["homeTabScope"][0]["checked"] is True
PY

# The expand button (the small icon button) at 1120 hides the sidebar: the window narrows by the
# sidebar's 230 and the hidden sidebar's actions show; pressed again it shows the sidebar.
signed_in "$work/expand" tok-shell
drive expand connect.json "$(cat <<STEPS
[{"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}},
 {"click": "titleBarAction_expand"},
 {"wait_count": {"object": "titleBarAction_share", "count": 1, "timeout_ms": 20000}},
 {"wait_count": {"object": "desktopSidebar", "count": 0, "timeout_ms": 20000}},
 {"wait_text": {"object": "desktopTitleBar", "property": "width", "text": "890", "timeout_ms": 20000}},
 {"tree": "$work/expanded.json"}, {"screenshot": "$shots/shell-expanded.png"},
 {"click": "titleBarAction_expand"},
 {"wait_count": {"object": "desktopSidebar", "count": 1, "timeout_ms": 20000}},
 {"wait_text": {"object": "desktopTitleBar", "property": "width", "text": "1120", "timeout_ms": 20000}}]
STEPS
)" || fail=1
python3 - "$work/expand/preferences.json" <<'PY' || fail=1
import json, sys
assert json.load(open(sys.argv[1])).get("tavoapp.com.tavo.cc/desktopSidebarHidden") is False, open(sys.argv[1]).read()
PY

# The hidden-sidebar window (890 wide) and the narrow one (719): their title bar actions.
hid="$work/hid"; mkdir -m 700 "$hid"
printf '{"tavoapp.com.tavo.cc/token": "tok-shell", "tavoapp.com.tavo.cc/desktopSidebarHidden": true}' > "$hid/preferences.json"
drive hid connect.json "$(cat <<STEPS
[{"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}}, {"settle": true},
 {"tree": "$work/hidden.json"}, {"screenshot": "$shots/shell-hidden-sidebar.png"}]
STEPS
)" || fail=1
signed_in "$work/narrow" tok-shell
drive narrow connect.json "$(cat <<STEPS
[{"wait_text": {"object": "sheetStop", "text": "middle", "timeout_ms": 60000}}, {"settle": true},
 {"tree": "$work/narrow.json"}, {"screenshot": "$shots/shell-narrow.png"},
 {"link": "/share"}, {"settle": true}, {"tree": "$work/narrow-share.json"},
 {"link": "/about"}, {"settle": true}, {"tree": "$work/narrow-about.json"}, {"screenshot": "$shots/shell-narrow-about.png"},
 {"link": "/settings"}, {"settle": true}, {"link": "/share"},
 {"wait_text": {"object": "branchStackState", "text": "current 1 built 1 1 1", "timeout_ms": 60000}},
 {"link": "/home"}, {"wait_text": {"object": "branchStackState", "text": "current 0 built 1 1 1", "timeout_ms": 60000}},
 {"wait_text": {"object": "sheetStop", "text": "middle", "timeout_ms": 20000}},
 {"settle": true}, {"tree": "$work/narrow-home-again.json"}, {"screenshot": "$shots/shell-narrow-home-again.png"}]
STEPS
)" TAVO_UI_WINDOW=719x720 || fail=1
trees <<'PY'
import json, sys
work = sys.argv[1]
def names(name):
    return [o["objectName"] for o in json.load(open(f"{work}/{name}.json"))["objects"]]
hidden = names("hidden")
assert "desktopSidebar" not in hidden
assert [n for n in hidden if n.startswith("titleBarAction_")] == ["titleBarAction_expand", "titleBarAction_share", "titleBarAction_settings"], hidden
# The expand and share buttons show their pictures, loaded; settings keeps its gear.
icons = {o["objectName"]: o for o in json.load(open(f"{work}/hidden.json"))["objects"] if o["objectName"].startswith("titleBarIcon_")}
assert sorted(icons) == ["titleBarIcon_expand", "titleBarIcon_share"], sorted(icons)
assert icons["titleBarIcon_expand"]["source"].endswith("home/desktop_expand.png"), icons
assert icons["titleBarIcon_share"]["source"].endswith("home/desktop_gift.png"), icons
# The expand button is the small icon button (a 14 icon), the share action's picture 16.
assert icons["titleBarIcon_expand"]["rect"][2:] == [14, 14] and icons["titleBarIcon_share"]["rect"][2:] == [16, 16], icons
assert all(o["imageStatus"] == 1 for o in icons.values()), icons
assert all(p["status"] == 1 for p in json.load(open(f"{work}/hidden.json"))["images"])
narrow = names("narrow")
assert [n for n in narrow if n.startswith("titleBarAction_")] == ["titleBarAction_expand", "titleBarAction_share"], narrow
assert "glassDockBar" in narrow and "windowButton_close" in narrow
# The focus highlight belongs to the TV.
assert "focusHighlight" not in narrow and "focusHighlightOverlay" not in narrow, narrow
# The dock marks the invites tab on its page and the list ends above the bar; a page pushed over
# the tabs has no dock.
share = {o["objectName"]: o for o in json.load(open(f"{work}/narrow-share.json"))["objects"]}
assert share["dockItem-invites"].get("checked") is True and not share["dockItem-home"].get("checked")
loader, bar = share["branchShare"]["rect"], share["glassDockBar"]["rect"]
assert loader[1] + loader[3] <= bar[1], (loader, bar)
about = json.load(open(f"{work}/narrow-about.json"))
assert about["location"] == "/about", about["location"]
assert not [o for o in about["objects"] if o["objectName"].startswith(("glassDockBar", "dockItem-"))]
# The tabs' pages stay alive in the branch container, a page pushed over them in the loader; back
# on the home tab the home page shows as it was, alone.
assert "pageLoader" in [o["objectName"] for o in about["objects"]] and "branchStack" not in [o["objectName"] for o in about["objects"]]
again = names("narrow-home-again")
assert "branchStack" in again and "pageLoader" not in again and "glassDockBar" in again, again
assert again.count("sheetHandle") <= 1 and "shareTitle" not in again, again
PY

# A connect refused for the VPN permission shows the prompt; allowing connects again (refused
# again here, so the prompt shows again), declining ends it with a tip.
signed_in "$work/den" tok-shell
drive den connect_denied.json "$(cat <<STEPS
[{"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}}, {"settle": true},
 {"click": "connectButton"},
 {"wait_text": {"object": "confirmTitle", "text": "Allow the VPN configuration", "timeout_ms": 60000}},
 {"settle": true}, {"tree": "$work/prompt.json"}, {"screenshot": "$shots/shell-vpn-prompt.png"},
 {"click": "confirmAccept"},
 {"settle": true},
 {"wait_text": {"object": "confirmTitle", "text": "Allow the VPN configuration", "timeout_ms": 60000}},
 {"click": "confirmCancel"}, {"wait_count": {"object": "confirmTitle", "count": 0, "timeout_ms": 30000}}, {"tree": "$work/declined.json"},
 {"host_call": {"method": "systemExtension.needsApproval", "args": {"settings": "login_items", "url": "https://example.invalid/settings"}}},
 {"wait_text": {"object": "confirmTitle", "text": "Approval needed", "timeout_ms": 60000}},
 {"settle": true}, {"tree": "$work/approval.json"}, {"screenshot": "$shots/shell-approval.png"},
 {"host_call": {"method": "systemExtension.approvalResolved", "args": null}},
 {"wait_count": {"object": "confirmTitle", "count": 0, "timeout_ms": 30000}}, {"tree": "$work/resolved.json"}]
STEPS
)" || fail=1
trees <<'PY'
import json, sys
work = sys.argv[1]
def objs(name):
    return {o["objectName"]: o for o in json.load(open(f"{work}/{name}.json"))["objects"]}
p = objs("prompt")
assert p["confirmAccept"]["label"] == "Allow", p.get("confirmAccept")
assert p["confirmMessage"]["text"].startswith("Tavo needs your permission"), p["confirmMessage"]
assert "confirmTitle" not in objs("declined")
a = objs("approval")
assert a["confirmAccept"]["label"] == "Open settings", a["confirmAccept"]
assert "confirmTitle" not in objs("resolved")
journal = [json.loads(l) for l in open(f"{work}/den-journal.jsonl")]
connects = [j for j in journal if j.get("call") == "connect"]
assert len(connects) == 2, len(connects)
PY
# The VPN permission pages. Granted (the stand-in lets everyone in): straight on to the home.
signed_in "$work/perm-ok" tok-shell
ROUTE="/add_vpn_config?from=tray" drive perm-ok connect.json "$(cat <<STEPS
[{"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}}, {"tree": "$work/perm-ok.json"}]
STEPS
)" || fail=1
# Refused: a daemon socket that closes every connection after 2 s without a word, as the
# daemon does with a user it does not let in. The first page shows while the host asks.
python3 - "$work/refuse.sock" <<'PY' & refuser=$!
import socket, sys, threading, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(16)
def hold(c):
    time.sleep(2); c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=hold, args=(c,), daemon=True).start()
PY
signed_in "$work/perm-no" tok-shell
TUNNEL_SOCKET="$work/refuse.sock" ROUTE="/add_vpn_config?from=tray" drive perm-no connect.json "$(cat <<STEPS
[{"wait_text": {"object": "vpnConfigAllowTitle", "text": "Allow Tavo to add a VPN configuration", "timeout_ms": 60000}},
 {"tree": "$work/perm-ask.json"}, {"screenshot": "$shots/shell-add-vpn-config.png"},
 {"wait_text": {"object": "vpnConfigRetryTitle", "text": "The VPN configuration was not allowed", "timeout_ms": 60000}},
 {"settle": true}, {"tree": "$work/perm-retry.json"}, {"screenshot": "$shots/shell-add-vpn-config-retry.png"},
 {"click": "vpnConfigRetryButton"}, {"sleep_ms": 9000}, {"tree": "$work/perm-retry2.json"},
 {"click": "vpnConfigRetryClose"},
 {"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}}, {"tree": "$work/perm-skip.json"}]
STEPS
)" || fail=1
kill "$refuser" 2>/dev/null || true
trees <<'PY'
import json, sys
work = sys.argv[1]
def tree(name): return json.load(open(f"{work}/{name}.json"))
def prefs(name): return json.load(open(f"{work}/{name}/preferences.json"))
assert tree("perm-ok")["location"] == "/home", tree("perm-ok")["location"]
assert prefs("perm-ok")["tavoapp.com.tavo.cc/firstRequestVpnPermission"] == "success"
ask = tree("perm-ask")
assert ask["location"] == "/add_vpn_config" and ask["page"] == "VpnConfigPromptPage", ask["location"]
# No tab and no desktop home here: neither scope holds the page.
scopes = {o["objectName"]: o["checked"] for o in ask["objects"] if o["objectName"] in ("homeTabScope", "desktopShellScope")}
assert scopes == {"homeTabScope": False, "desktopShellScope": False}, scopes
assert not [o for o in ask["objects"] if o["objectName"].startswith("vpnConfigRetry")]
retry = tree("perm-retry")
assert retry["location"] == "/add_vpn_config_retry", retry["location"]
objs = {}
for o in retry["objects"]: objs.setdefault(o["objectName"], []).append(o)
steps = [o["label"] for o in sorted(objs["vpnConfigRetryStep"], key=lambda o: o["rect"][1])]
bullet = "    \u2022    "
assert steps == [bullet + "Tavo needs the VPN permission to connect.", bullet + "Press Try again below.",
                 bullet + "When your system asks, choose Allow."], steps
assert objs["vpnConfigRetryButton"][0]["label"] == "Try again"
close = objs["vpnConfigRetryClose"][0]["rect"]
# At the top right, below the title bar's window buttons.
assert close[2] == 44 and close[3] == 44 and close[0] + close[2] > 1120 - 60 and close[1] >= 44, close
assert tree("perm-retry2")["location"] == "/add_vpn_config_retry"
assert tree("perm-skip")["location"] == "/home"
p = prefs("perm-no")
assert p["tavoapp.com.tavo.cc/firstRequestVpnPermission"] == "failure", p
assert p["tavoapp.com.tavo.cc/firstRetryRequestVpnPermission"] == "failure", p
assert p["tavoapp.com.tavo.cc/haveSkipVpnConfig"] is True, p
PY
# A toast of each kind from the notices preview: each replaces the one before, so one card
# shows at a time, with its kind's mark, beside the sidebar at the top, below the page's header.
signed_in "$work/toasts" tok-shell
# The bell in the console's app bar opens the preview.
steps='[{"wait_text": {"object": "debugTopBar", "property": "title", "text": "Debug", "timeout_ms": 60000}},
  {"click": "debugNoticesPreview"},
  {"wait_text": {"object": "noticesPreviewTopBar", "property": "title", "text": "Notices preview", "timeout_ms": 20000}}'
for kind in Success Info Warning Error; do
  steps="$steps, {\"click\": \"previewToast$kind\"}, {\"settle\": true}, {\"tree\": \"$work/toast-$kind.json\"},
    {\"screenshot\": \"$shots/shell-toast-$kind.png\"}"
done
ROUTE=/debug drive toasts connect.json "$steps]" || fail=1
trees <<'PY'
import json, sys
work = sys.argv[1]
want = {"Success": ("\u2713", "The request was sent."), "Info": ("i", "Mesh address copied"),
        "Warning": ("i", "The VPN is off"), "Error": ("!", "Connection failed.")}
for kind, (mark, start) in want.items():
    objs = json.load(open(f"{work}/toast-{kind}.json"))["objects"]
    cards = [o for o in objs if o["objectName"] == "toastCard"]
    assert len(cards) == 1, (kind, len(cards))
    def inside(name):
        top, bottom = cards[0]["rect"][1], cards[0]["rect"][1] + cards[0]["rect"][3]
        return [o["text"] for o in objs if o["objectName"] == name and top <= o["rect"][1] <= bottom]
    marks, messages = inside("noticeIconMark"), inside("noticeMessage")
    assert marks == [mark], (kind, marks)
    assert len(messages) == 1 and messages[0].startswith(start), (kind, messages)
    # Beside the 230-wide sidebar of the 1120 window, at the top below the page's header (8
    # under it; 50 from the window's top at least).
    x, y, w, h = cards[0]["rect"]
    bar = [o for o in objs if o["objectName"] == "noticesPreviewTopBar"][0]["rect"]
    assert y == max(50, bar[1] + bar[3] + 8) and abs((x + w / 2) - (230 + (1120 - 230) / 2)) <= 1, (kind, cards[0]["rect"], bar)
PY
exit $fail

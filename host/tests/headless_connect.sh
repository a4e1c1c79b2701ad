#!/usr/bin/env bash
# Starts App headless through tavo-host on the scripted fake core: the connect button on
# /home goes to the core, the core's "tunnel.start" host call reaches the host's tunnel relay
# and its answer returns to the core, whose connected state part and command result then
# show on the page; each change of the connection's status is followed by a connect status
# refresh and, once it settles, a sync of the changed rules. Checks the object tree, the
# screenshots and the core's journal.
set -euo pipefail
host="$1"; app="$2"; core="$3"; script="$4"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software LANG=C.UTF-8 LC_ALL=C.UTF-8
export TAVO_NO_SECRET_SERVICE=1 ASAN_OPTIONS=detect_leaks=0
export TAVO_FAKE_CORE_SCRIPT="$script" TAVO_FAKE_CORE_JOURNAL="$work/journal.jsonl"
state="$work/state"; mkdir -m 700 "$state"
# Connecting needs a signed-in user. The counter is waited for until it shows two seconds or
# more: on a loaded machine it can pass a given second between two looks.
printf '{"tavoapp.com.tavo.cc/token": "tok-connect"}' > "$state/preferences.json"
cat > "$work/steps.json" <<STEPS
[
  {"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}},
  {"screenshot": "$work/before.png"},
  {"click": "connectButton"},
  {"wait_text": {"object": "connectLabel", "text": "Disconnect", "timeout_ms": 60000}},
  {"wait_text": {"object": "connectedTime", "matches": "(?!00:00:0[01])[0-9]{2}:[0-5][0-9]:[0-5][0-9]", "timeout_ms": 60000}},
  {"tree": "$work/connected.json"},
  {"providers": "$work/providers.json"},
  {"screenshot": "$work/after.png"},
  {"host_call": {"method": "tunnel.stopped", "args": null}},
  {"click": "connectButton"},
  {"wait_text": {"object": "connectLabel", "text": "Connect", "timeout_ms": 60000}}
]
STEPS
"$host" --app "$app" --core "$core" --tunnel standin --state-dir "$state" --route /home --headless \
  --steps "$work/steps.json" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "FAIL: host exited $?"; grep -h "TestDrive" "$work/out.txt"; cat "$work/err.txt"; exit 1; }
fail=0
python3 - "$work" <<'PY' || fail=1
import json, sys
work = sys.argv[1]
tree = json.load(open(f"{work}/connected.json"))
texts = {o["objectName"]: o.get("text") for o in tree["objects"]}
# The bridges' objects and the language choice come from their named providers, each created
# once, a provider before those built over it.
providers = tree["providers"]
assert len(providers) == len(set(providers)), providers
for name in ["keyValueStoreProvider", "authStoreProvider", "tavoVpnProvider", "tavoHostContextSinkProvider",
             "vpnBridgeProvider", "vpnActionsProvider", "thirdPartyLoginFlowProvider", "windowGeometryStoreProvider",
             "nativeEventRouterProvider", "deepLinkCoordinatorProvider", "appLifecycleCoordinatorProvider",
             "vpnInputsSyncProvider", "localeControllerProvider", "nativeGatewayProvider", "vpnSnapshotStoreProvider"]:
    assert name in providers, (name, providers)
for before, after in [("tavoVpnProvider", "vpnBridgeProvider"), ("tavoHostContextSinkProvider", "vpnBridgeProvider"),
                      ("vpnBridgeProvider", "vpnInputsSyncProvider"), ("tavoVpnProvider", "vpnActionsProvider")]:
    assert providers.index(before) < providers.index(after), (before, after, providers)
# Every named provider of the root container is declared and gives its object when read by its
# name. The catalogue's names App has no object for yet are listed apart (they are page-scoped
# values the QML pages keep themselves).
catalogue = """tavoVpnProvider vpnBridgeProvider vpnInputsSyncProvider tavoHostContextSinkProvider vpnActionsProvider
nativeGatewayProvider nativeEventRouterProvider analyticsReporterProvider appConfigCoordinatorProvider
appConfigStoreProvider networkMonitorProvider appLifecycleCoordinatorProvider deepLinkCoordinatorProvider
localeControllerProvider keyValueStoreProvider loginTokenCacheProvider authStoreProvider uiPrefsStoreProvider
vpnSettingsStoreProvider vpnSnapshotStoreProvider connectionRuntimeStoreProvider routingFeaturesStoreProvider
topTipStoreProvider autoNodeDisplayStoreProvider uiEventBusProvider appResumedTickProvider monotonicClockProvider
liveTrafficCoordinatorProvider meshCoordinatorProvider socks5LiveProvider socks5CoordinatorProvider batteryProvider
homeUiControllerProvider trayControllerProvider windowCoordinatorProvider windowGeometryStoreProvider
macWindowButtonsFrameProvider urlLauncherProvider vibrationUtilProvider themeProvider storageMaintenanceProvider
networkLockSyncProvider mustUpdateProvider unavailableCountryProvider userSessionServiceProvider userAssemblyProvider
inviteCodeServiceProvider inviteShareReportedProvider pendingInviteShareProvider thirdPartyLoginFlowProvider
loginProvider countdownProvider emailHistoryProvider clearButtonProvider continueButtonProvider verifyFailedProvider
formatFailedProvider keyboardInsetProvider tvQrApiProvider tvQrLoginProvider profileControllerProvider
appCatalogStoreProvider appCatalogFetcherProvider appLibraryOnboardingCheckProvider addVpnConfigProvider
addVpnConfigRetryProvider pendingHomeShortcutProvider _pageOffsetProvider _hintOpacityProvider _isEditedProvider""".split()
assert len(catalogue) == 70 and len(set(catalogue)) == 70, len(catalogue)
not_built = {"clearButtonProvider", "continueButtonProvider", "verifyFailedProvider", "formatFailedProvider",
             "keyboardInsetProvider", "_pageOffsetProvider", "_hintOpacityProvider", "_isEditedProvider"}
resolved = json.load(open(f"{work}/providers.json"))
declared = set(resolved["declared"])
missing = [n for n in catalogue if n not in declared and n not in not_built]
assert not missing, missing
assert len(declared) == 62, sorted(declared)
assert not resolved["unresolved"], resolved["unresolved"]
assert not (declared - set(catalogue)), declared - set(catalogue)
# The first page shown is reported to analytics as a route view (the queue keeps what it could
# not send yet).
prefs = json.load(open(f"{work}/state/preferences.json"))
events = [json.loads(e) for e in prefs.get("tavoapp.com.tavo.cc/pendingAnalyseEvents", [])]
journal_events = [j["body"] for j in (json.loads(l) for l in open(f"{work}/journal.jsonl"))
                  if j.get("call") == "http_request" and j.get("name") == "analyseEvent"]
routes = [e["parameters"]["client_value"] for e in events if e["name"] == "client_route"]
routes += [b["value"]["client_value"] for b in journal_events if b and b.get("name") == "client_route"]
assert routes and routes[0] == "home", routes
assert texts.get("connectLabel") == "Disconnect", texts
journal = [json.loads(l) for l in open(f"{work}/journal.jsonl")]
calls = [j.get("call") for j in journal if "call" in j]
for c in ["tavo_attach", "transport_init", "vpn_init", "connect", "host_reply", "disconnect", "sync_disconnected", "transport_detach"]:
    assert c in calls, (c, calls)
# Each change of the connection's status asks the core for the connect status again; once the
# connection is up, and again once it is down, the home syncs the changed rules after that answer.
kinds = [(j.get("call"), j.get("kind")) for j in journal if "call" in j]
def follow_up(after_call):
    rest = kinds[calls.index(after_call):]
    assert ("refresh", 6) in rest, (after_call, rest)
    assert ("sync_changed_vpn_rules", None) in rest[rest.index(("refresh", 6)):], (after_call, rest)
follow_up("connect")
follow_up("disconnect")
reply = next(j for j in journal if j.get("call") == "host_reply")
assert reply["status"] == 0 and reply["reply"] == {"ok": True}, reply
attach = next(j for j in journal if j.get("call") == "tavo_attach")
assert reply["client"] == attach["returned"], (reply, attach)  # answered as the client it went to
errors = [j for j in journal if "error" in j]
assert not errors, errors
posted = sum(1 for j in journal if "posted" in j)
freed = sum(1 for j in journal if "free" in j and j["free"] not in (51, 52, 53))
assert posted == freed, (posted, freed)
PY
for p in before after; do
  head -c 8 "$work/$p.png" | od -An -c | grep -q 'P   N   G' || { echo "FAIL: no $p.png"; fail=1; }
done
[ "$fail" = 0 ] || cat "$work/err.txt"
exit $fail

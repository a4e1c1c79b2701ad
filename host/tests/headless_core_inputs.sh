#!/usr/bin/env bash
# What App hands the core, headless through tavo-host on the scripted fake core: a start through
# the splash page while the core reports a connection. Once the host has named the store region
# and the time-zone country, the core gets the VPN inputs again with both and with the English
# labels; the service's routing features of the configuration reach the core; the splash asks for
# the automatic nodes again; a network report is told to the core (which clears its own pools)
# instead of App clearing the pool; the service requests carry the host's user agent; a host
# without a machine id answers "deviceUuid" with null and App keeps an identifier of its own.
# Then the language switched to 繁體中文 reaches the core with the inputs. And on a host that
# refuses "closeOtherVpn" and never answers the time-zone country (the locale signals never
# complete), the root view starts, and the push that follows the tablet flag after the first
# frame still hands the core the inputs with the English labels.
# Arguments: HOST APP CORE SCRIPTS.
set -euo pipefail
source "$(dirname "$0")/headless_lib.sh"
shots="${TAVO_CORE_INPUTS_SHOTS:-$work}"

printf '%s' '{"getStorefrontRegionCode": {"result": "DE"}, "getTimezoneCountryCode": {"result": "AT"},
  "deviceUuid": {"result": null}}' > "$work/answers.json"
signed_in "$work/run" tok-inputs
await_journal run "$work/signals" 'any(i["labels"]["auto"] == "Auto" and i["locale"]["storeRegion"] == "DE"
  and i["locale"]["timezoneCountry"] == "AT" and i["locale"]["appLocaleTag"] == "en" for i in calls("update_inputs"))'
await_journal run "$work/routing" 'any(l["hex"] == "0200000001000100" for l in calls("routing_apply_server"))'
await_journal run "$work/auto-node" 'any(l["kind"] == 3 for l in calls("refresh"))'
await_journal run "$work/network" 'any(l["kind"] == 4 for l in calls("host_notify"))'
await_journal run "$work/agent" 'any(l["user_agent"].startswith("Tavo/") for l in calls("http_request"))'
await_journal run "$work/zh" 'any(i["labels"]["auto"] == "自動" and i["labels"]["direct"] == "直連"
  and i["locale"]["appLocaleTag"] == "zh-TW" and i["locale"]["storeRegion"] == "DE" for i in calls("update_inputs"))'
ROUTE=/splash HOST_ARGS="--host-answers $work/answers.json --host-calls $work/host-calls.jsonl --report-network ethernet" \
  drive run core_inputs.json "[
  $(wait_text connectLabel Disconnect),
  {\"wait_file\": {\"path\": \"$work/signals\", \"timeout_ms\": 60000}},
  {\"wait_file\": {\"path\": \"$work/routing\", \"timeout_ms\": 60000}},
  {\"wait_file\": {\"path\": \"$work/auto-node\", \"timeout_ms\": 60000}},
  {\"wait_file\": {\"path\": \"$work/network\", \"timeout_ms\": 60000}},
  {\"wait_file\": {\"path\": \"$work/agent\", \"timeout_ms\": 60000}},
  {\"tree\": \"$work/home.json\"}, {\"screenshot\": \"$shots/core-inputs-home.png\"},
  {\"hooks\": \"$work/hooks.json\"},
  {\"link\": \"/language_select\"}, {\"wait_text\": {\"object\": \"languageChoice_zh-Hant\", \"property\": \"title\", \"text\": \"繁體中文\", \"timeout_ms\": 20000}}, {\"click\": \"languageChoice_zh-Hant\"},
  {\"wait_file\": {\"path\": \"$work/zh\", \"timeout_ms\": 60000}},
  {\"link\": \"/home\"}, $(wait_text connectLabel 中斷連線 20000),
  {\"tree\": \"$work/home-zh.json\"}, {\"screenshot\": \"$shots/core-inputs-home-zh.png\"}]" || fail=1
wait
python3 - "$work" <<'PY' || fail=1
import json, re, sys
work = sys.argv[1]
lines = [json.loads(l) for l in open(f"{work}/run-journal.jsonl", encoding="utf-8")]
calls = lambda name: [l for l in lines if l.get("call") == name]
# Start-up's order: the incoming-call router before the VPN bridge, whose vpn_init comes before
# the transport's initialisation; after the first frame the lifecycle coordinator, then the
# deep-link coordinator, then the window coordinator and the tray.
order = json.load(open(f"{work}/home.json"))["providers"]
at = order.index
assert at("nativeEventRouterProvider") < at("vpnBridgeProvider") < at("appLifecycleCoordinatorProvider"), order
assert at("appLifecycleCoordinatorProvider") < at("deepLinkCoordinatorProvider") < at("windowCoordinatorProvider"), order
names = [l.get("call") for l in lines]
assert names.index("vpn_init") < names.index("transport_init"), names[:12]
assert json.load(open(f"{work}/home.json")).get("trayMenu"), "no tray menu"
# The routing features came with the configuration, before the first service reply nothing.
assert calls("routing_apply_server"), "no routing features reached the core"
# The core was told of the network change: App did not clear the pool itself.
assert not calls("clear_connection_pool"), calls("clear_connection_pool")
# Every service request after the host's answer carries its user agent.
agents = [l["user_agent"] for l in calls("http_request")]
assert agents and all(a.startswith("Tavo/") and a.endswith("(Linux)") for a in agents[1:]), agents
# The last inputs carry the latest language and the signals.
last = calls("update_inputs")[-1]
assert last["labels"]["auto"] == "自動" and last["locale"]["appLocaleTag"] == "zh-TW", last
assert last["locale"]["storeRegion"] == "DE" and last["locale"]["timezoneCountry"] == "AT", last
assert json.load(open(f"{work}/home-zh.json"))["localeTag"] == "zh-TW"
host = [json.loads(l)["method"] for l in open(f"{work}/host-calls.jsonl", encoding="utf-8")]
assert host.count("userAgent") >= 1 and "deviceUuid" in host, host
# Every hook handed in by a setter is set once App has started (the dependency structs' hooks
# are required where App builds them).
hooks = json.load(open(f"{work}/hooks.json"))
assert sorted(hooks) == ["AccountBridge", "AppBridges", "AppShell", "HttpClient(api)", "HttpClient(download)", "TavoTransport"] and all(v == [] for v in hooks.values()), hooks
# No machine id: App made an identifier of its own and kept it.
prefs = open(f"{work}/run/preferences.json", encoding="utf-8").read()
secure = open(f"{work}/run/secure_store.json", encoding="utf-8").read() if __import__("os").path.exists(f"{work}/run/secure_store.json") else ""
ids = re.findall(r'deviceId"\s*:\s*"([0-9a-f-]{36})"', prefs + secure)
assert ids, "no device id kept"
PY
grep -h "device id unavailable" "$work/run-err.txt" "$work/run-out.txt" && { echo "FAIL: the splash found no device id"; fail=1; }

# The same host refuses "closeOtherVpn": the root view starts all the same.
printf '%s' '{"getStorefrontRegionCode": {"result": "DE"}, "getTimezoneCountryCode": {"never": true},
  "closeOtherVpn": {"error": "denied", "message": "refused"}}' > "$work/hang.json"
signed_in "$work/hang" tok-hang
await_journal hang "$work/hang-pushed" 'any(i["labels"]["auto"] == "Auto" for i in calls("update_inputs"))'
HOST_ARGS="--host-answers $work/hang.json" drive hang connect.json "[
  $(wait_text connectLabel Connect),
  {\"wait_file\": {\"path\": \"$work/hang-pushed\", \"timeout_ms\": 60000}}]" || fail=1
python3 - "$work/hang-journal.jsonl" <<'PY' || fail=1
import json, sys
pushes = [l for l in map(json.loads, open(sys.argv[1], encoding="utf-8")) if l.get("call") == "update_inputs"]
# The signals' push never came: no inputs carry a time-zone country.
assert pushes and not any(p["locale"]["timezoneCountry"] for p in pushes), pushes
PY
grep -h -A1 "\[NativeGateway\] closeOtherVpn error:" "$work/hang-out.txt" "$work/hang-err.txt" |
  grep -q "Error: PlatformException(denied, refused)" ||
  { echo "FAIL: no closeOtherVpn error line"; grep -h closeOtherVpn "$work/hang-out.txt" "$work/hang-err.txt"; fail=1; }
exit $fail

#!/usr/bin/env bash
# The "Active Connections" page on the engine's own flows. The tunnel daemon with the real
# engine (tunnel-standin) runs in network and mount namespaces of its own beside a namespace
# with a web server; tavo-tunnelctl starts the tunnel. While a slow download and an idle
# connection to the web server go through the TUN and the engine, App (through tavo-host, its
# relay and the daemon's socket) shows "/debug/connections": the engine console's "conn"
# listing, polled every second. The check reads the page's figures and cards: both flows are
# listed as direct TCP connections to the web server, communicating, each with its local port;
# after the flows end the page empties again. (The engine reports traffic figures for proxied
# streams only, so these direct flows show none.)
#   connections_live.sh HOST APP CORE SCRIPTS BUILD_DIR     (exit 77: needs root and /dev/net/tun)
# CONNECTIONS_SHOTS=<dir> keeps the screenshots.
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/net/tun ]; then
  echo "   (skipped: needs root and /dev/net/tun)"
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
exec unshare -n -m bash -s "$here" "$@" <<'INNER'
set -euo pipefail
here="$1"; shift
source "$here/headless_lib.sh"
source "$here/../../testing/netns/web_beside.sh"
build="$5"
shots="${CONNECTIONS_SHOTS:-$work}"
srv="tavoconn$$"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  web_beside_down "$srv"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/standin"
head -c 4000000 /dev/zero > "$work/www/big.bin"
web_beside_up "$srv" "$work" "$work/www"
"$build/tunnel/tests/tunnel-standin" --standin-dir "$work/standin" --socket "$work/tunnel.sock" \
  --state-dir "$work/state" --cache-dir "$work" --ipv6-resolver 2001:db8::53 2>"$work/daemon.log" &
pids+=($!)
ctl() { "$build/tunnel/tavo-tunnelctl" --socket "$work/tunnel.sock" "$@"; }
for _ in $(seq 600); do [ -S "$work/tunnel.sock" ] && [ -s "$work/standin/authz" ] && break; sleep 0.1; done
[ -S "$work/tunnel.sock" ] || { echo "FAIL: the tunnel daemon did not start"; tail -20 "$work/daemon.log"; exit 1; }
ctl start --ip 10.0.0.1 --authz-file "$work/standin/authz" >/dev/null
ctl message 'rules:' --payload-file "$work/standin/rules" >/dev/null
ip link show dev tavo0 >/dev/null || { echo "FAIL: no TUN after the start"; exit 1; }
curl -sS --max-time 10 -o /dev/null http://10.200.0.1:8080/ || { echo "FAIL: no page through the tunnel"; exit 1; }

# Two flows through the engine: a download at 40 KB/s and a connection that stays idle.
curl -sS --limit-rate 40k -o /dev/null http://10.200.0.1:8080/big.bin 2>/dev/null &
slow=$!; pids+=($slow)
python3 -c 'import socket, time; s = socket.create_connection(("10.200.0.1", 8080)); time.sleep(600)' &
idle=$!; pids+=($idle)
signed_in "$work/live" tok-live
TUNNEL_SOCKET="$work/tunnel.sock" ROUTE=/debug/connections drive live connect.json "[
  $(wait_text figure_TCP 2 30000), {\"sleep_ms\": 2500},
  {\"tree\": \"$work/live.json\"}, {\"screenshot\": \"$shots/connections-live.png\"}]" TAVO_UI_WINDOW=1120x900 || fail=1
kill "$slow" "$idle" 2>/dev/null || true
check "$work/live.json" '
assert tree["location"] == "/debug/connections", tree["location"]
assert text("figure_Total") == "2" and text("figure_TCP") == "2", (text("figure_Total"), text("figure_TCP"))
cards = sorted({o["objectName"].split("_")[1] for o in objs if o["objectName"].startswith("connCard_")})
assert len(cards) == 2, cards
lines = {o["objectName"]: o.get("text") or "" for o in objs if o["objectName"].startswith("connLine_")}
for c in cards:
    assert lines.get(f"connLine_{c}_Remote", "").startswith("10.200.0.1"), (c, lines)
for c in cards:
    assert [text(f"connChip_{c}_{i}") for i in range(3)] == ["TCP", "Communicating", "Direct"], c
    local = lines.get(f"connLine_{c}_Local", "")
    assert local.startswith("10.0.0.1:") and local.endswith(":" + lines.get(f"connLine_{c}_Port", "?")), (c, lines)
assert len({lines[f"connLine_{c}_Port"] for c in cards}) == 2, "two flows, two local ports"
' || { fail=1; python3 -c 'import json,sys; [print("  ", o["objectName"], "=", o.get("text")) for o in json.load(open(sys.argv[1]))["objects"] if o["objectName"].startswith(("conn", "figure_"))]' "$work/live.json" 2>/dev/null || true; }

# Once the flows are gone, the next listings are empty.
signed_in "$work/after" tok-live
TUNNEL_SOCKET="$work/tunnel.sock" ROUTE=/debug/connections drive after connect.json "[
  $(wait_text connEmptyTitle 'No active connections.' 30000),
  {\"tree\": \"$work/after.json\"}]" TAVO_UI_WINDOW=1120x900 || fail=1
check "$work/after.json" 'assert text("figure_Total") == "0" and not by_y("connCard_")' || fail=1
ctl stop --reason 1 >/dev/null || true
exit $fail
INNER

#!/usr/bin/env bash
# The tunnel's start, next to bringing up a veth pair, in namespaces of its own. Per round:
# a veth pair between a client and a server namespace brought up (the peer), then the tunnel
# daemon started in the client namespace and timed from the control tool's `start` until a
# TCP connection to the server namespace first succeeds through the tunnel (the rules are
# applied right after `start`, as the app does; packets flow once they are; the connecting
# program is started before the clock, so its own start-up is not counted). The engine's
# own log times its rule application: from "start routing" to "start route request" (all
# of it before any network use) and its "routing cost". The rounds' medians are printed
# with the load average.
#   bench/start.sh [release build folder]   (root)
#   TAVO_BENCH_ROUNDS=5 sets the rounds.
set -euo pipefail
source "$(dirname "$0")/common.sh"
needs_root
needs ip python3
[ -x "$daemon" ] && [ -x "$ctl" ] || { echo "needs $daemon and $ctl (build the tunnel folder)"; exit 1; }
rounds="${TAVO_BENCH_ROUNDS:-5}"
results=$(mktemp)
exit_steps+=("rm -f $results")
now() { date +%s%N; }

for i in $(seq "$rounds"); do
  cli="bsc$tag$i"; srv="bss$tag$i"
  work=$(mktemp -d)
  t0=$(now)
  veth_namespaces "$cli" "$srv" "bsa$tag$i" "bsb$tag$i"
  t1=$(now)
  ip -n "$srv" addr add 10.200.0.1/32 dev lo
  ip netns exec "$srv" python3 -c '
import socket
s = socket.create_server(("10.200.0.1", 7011))
while True: s.accept()[0].close()' & pids+=($!)
  start_daemon_only() {
    echo "nameserver 192.0.2.53" > "$work/resolv.conf"
    mkdir -p "$work/standin"
    ip netns exec "$cli" "$daemon" --standin-dir "$work/standin" --socket "$work/tunnel.sock" \
      --state-dir "$work/state" --cache-dir "$work" --resolv-conf "$work/resolv.conf" \
      --ipv6-resolver 2001:db8::53 2>"$work/daemon.log" &
    pids+=($!)
    for _ in $(seq 200); do [ -S "$work/tunnel.sock" ] && [ -s "$work/standin/authz" ] && break; sleep 0.05; done
  }
  start_daemon_only
  # The connecting side is started (and Python with it) before the clock starts, and the
  # clock waits until it is ready: it waits for the rules to be applied, then connects
  # until a connection succeeds and writes the time it did.
  mkfifo "$work/go"
  ip netns exec "$cli" python3 -c '
import socket, sys, time
open(sys.argv[2], "w").close()
open(sys.argv[1]).read()
end = time.time() + 10
while time.time() < end:
    try:
        socket.create_connection(("10.200.0.1", 7011), timeout=0.2).close()
        print(time.time_ns()); break
    except OSError: time.sleep(0.002)' "$work/go" "$work/ready" >"$work/connected" &
  prober=$!; pids+=($prober)
  for _ in $(seq 1000); do [ -e "$work/ready" ] && break; sleep 0.01; done
  [ -e "$work/ready" ] || { echo "the connecting program did not start"; exit 1; }
  t2=$(now)
  "$ctl" --socket "$work/tunnel.sock" start --ip 10.0.0.1 --authz-file "$work/standin/authz" >/dev/null
  [ "$("$ctl" --socket "$work/tunnel.sock" message 'rules:' --payload-file "$work/standin/rules")" = rules_applied ] ||
    { echo "rules were not applied"; exit 1; }
  echo go >"$work/go"
  wait "$prober"
  t3=$(cat "$work/connected")
  [ -n "$t3" ] || { echo "no connection through the tunnel within 10 s"; exit 1; }
  "$ctl" --socket "$work/tunnel.sock" stop >/dev/null
  python3 - "$(echo "$work"/state/group/*/library.log)" "$(( (t1 - t0) / 1000 ))" "$(( (t3 - t2) / 1000 ))" >>"$results" <<'PY'
import re, sys
from datetime import datetime
log, veth_us, start_us = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
at, cost = {}, None
for line in open(log):
    m = re.search(r"(\d\d:\d\d:\d\d\.\d+) UTC: \|Library\| log: \w+ (start routing|start route request|routing cost (\S+))$", line)
    if not m:
        continue
    if m.group(3):
        cost = cost or m.group(3)
    else:
        at.setdefault(m.group(2), datetime.strptime(m.group(1), "%H:%M:%S.%f"))
units = {"ms": 1e3, "µs": 1, "ns": 1e-3, "s": 1e6}
u = next(k for k in ("ms", "µs", "ns", "s") if cost.endswith(k))
before_request = (at["start route request"] - at["start routing"]).total_seconds() * 1e6
print("run", veth_us, start_us, f"{before_request:.0f}", f"{float(cost[:-len(u)]) * units[u]:.0f}")
PY
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  pids=()
  ip netns del "$cli"; ip netns del "$srv"
  nss=()
  rm -rf "$work"
done

python3 - "$results" "$(dirname "$0")" <<'PY'
import os, statistics, sys
sys.path.insert(0, sys.argv[2])
from rounds import read_rows
runs = read_rows(sys.argv[1])["run"]
med = [statistics.median(col) / 1000 for col in zip(*runs)]
print(f"{len(runs)} rounds, load average {os.getloadavg()[0]:.1f}; medians (ms), min-max in brackets")
names = ("veth pair brought up (peer)", "start to the first relayed connection",
         "engine: start routing to route request", "engine: routing cost")
for name, m, col in zip(names, med, zip(*runs)):
    print(f"  {name:<42}{m:8.1f}   [{min(col) / 1000:.1f}-{max(col) / 1000:.1f}]")
print(f"start / veth: {med[1] / med[0]:.1f}")
PY

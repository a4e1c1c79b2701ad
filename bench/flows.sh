#!/usr/bin/env bash
# Memory of idle TCP flows, in namespaces of its own: a client namespace opens 1,000 and
# then 10,000 TCP connections (one byte echoed through each, then idle) to a server, closes
# them all, and the resident memory of what carries them is read at each step: the engine
# alone (tavo-tun-pump with the daemon's sample rules: TUN -> corvel.h -> netstack -> direct
# sockets), the tunnel daemon (tunnel-standin) and slirp4netns beside them. Each runs three
# times in turn; the medians are printed: the idle RSS, KiB per flow at 1,000 and 10,000
# flows, the RSS with every flow open and once every flow is closed, and that last against
# the RSS before they opened.
#   bench/flows.sh [release build folder]   (root; needs slirp4netns)
#   TAVO_BENCH_FLOWS=10000 sets the larger count, TAVO_BENCH_ROUNDS=3 the rounds.
set -euo pipefail
source "$(dirname "$0")/common.sh"
needs_root
needs slirp4netns ip python3 ss
[ -x "$daemon" ] && [ -x "$ctl" ] || { echo "needs $daemon and $ctl (build the tunnel folder)"; exit 1; }
holder="$root/bench/flow_holder.py"
many="${TAVO_BENCH_FLOWS:-10000}"
rounds="${TAVO_BENCH_ROUNDS:-3}"
ulimit -n "$(ulimit -Hn)"
results=$(mktemp)
exit_steps+=("rm -f $results")

rss_kib() { awk '/^VmRSS:/ {print $2}' /proc/"$1"/status; }

# The RSS of $1 once it stopped falling: $2 readings in a row (3 unless given) 0.5 s apart
# without a drop, at most 30 s.
settled_rss() {
  local pid=$1 steady=${2:-3} last now same=0
  last=$(rss_kib "$pid")
  for _ in $(seq 60); do
    sleep 0.5
    now=$(rss_kib "$pid")
    if [ "$now" -lt "$last" ]; then same=0; else same=$((same + 1)); fi
    last=$now
    [ "$same" -ge "$steady" ] && break
  done
  echo "$last"
}

# Established connections to the server's port $2 in namespace $1.
established() { ip netns exec "$1" ss -Htn state established "( sport = :$2 )" | wc -l; }

# One measurement: the carrier's pid $1, client namespace $2, server namespace $3, the
# address $4 the client dials and port $5 (the server listens on $6:$5). Appends
# "name idle k1 kmany after" to the results (KiB).
measure_flows() {
  local name=$1 pid=$2 cns=$3 sns=$4 addr=$5 port=$6 bind=$7 r0 r1 r2 r3 line
  ip netns exec "$sns" python3 "$holder" serve "$bind" "$port" >/dev/null & pids+=($!)
  local spid=$!
  sleep 0.5
  r0=$(settled_rss "$pid")
  coproc HOLD { ip netns exec "$cns" python3 "$holder" open "$addr" "$port"; }
  echo "open 1000" >&"${HOLD[1]}"; read -r line <&"${HOLD[0]}"; [ "$line" = "open 1000" ] || { echo "$name: $line"; exit 1; }
  r1=$(settled_rss "$pid")
  echo "open $((many - 1000))" >&"${HOLD[1]}"; read -r line <&"${HOLD[0]}"; [ "$line" = "open $many" ] || { echo "$name: $line"; exit 1; }
  r2=$(settled_rss "$pid")
  echo "close" >&"${HOLD[1]}"; read -r line <&"${HOLD[0]}"
  for _ in $(seq 600); do [ "$(established "$sns" "$port")" -eq 0 ] && break; sleep 0.1; done
  # Memory goes back a second or two after the last close (a carrier's memory loop ticks
  # once a second): only 5 s without a drop count as settled.
  r3=$(settled_rss "$pid" 10)
  eval "exec ${HOLD[1]}>&-"
  wait "$HOLD_PID" 2>/dev/null || true
  kill "$spid" 2>/dev/null || true
  echo "$name $r0 $r1 $r2 $r3" >> "$results"
}

for round in $(seq "$rounds"); do
  # the engine alone
  c="bfc$tag$round"; e="bfe$tag$round"
  mkns "$c"; mkns "$e"
  ip -n "$e" addr add 10.99.0.2/32 dev lo
  TAVO_TUN_OFFLOAD=1 start_tun_pump "$c" "$e" --rules
  ppid=${pids[-1]}
  measure_flows engine "$ppid" "$c" "$e" 10.99.0.2 7001 10.99.0.2
  kill "$ppid" 2>/dev/null || true

  # the tunnel daemon
  cli="bdc$tag$round"; srv="bds$tag$round"
  work=$(mktemp -d)
  exit_steps+=("rm -rf $work")
  veth_namespaces "$cli" "$srv" "bda$tag$round" "bdb$tag$round"
  ip -n "$srv" addr add 10.200.0.1/32 dev lo
  start_daemon "$cli"
  dpid=${pids[-1]}
  measure_flows daemon "$dpid" "$cli" "$srv" 10.200.0.1 7002 10.200.0.1
  stop_daemon

  # slirp4netns: its "host" is a namespace of ours with the server on loopback
  h="bsh$tag$round"; sc="bsc$tag$round"
  mkns "$h"; mkns "$sc"
  ip netns exec "$sc" sleep 3600 & pids+=($!); sleep 0.2
  ip netns exec "$h" slirp4netns --configure --mtu 1500 "${pids[-1]}" tap0 >/dev/null 2>&1 & pids+=($!)
  slirp=${pids[-1]}; sleep 1
  measure_flows slirp4netns "$slirp" "$sc" "$h" 10.0.2.2 7003 127.0.0.1
  kill "$slirp" 2>/dev/null || true
done

PYTHONPATH="$root/bench" python3 - "$results" "$many" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import statistics, sys
from rounds import read_rows
rows = read_rows(sys.argv[1], int)
many = int(sys.argv[2])
print(f"load average {sys.argv[3]}; medians of {len(next(iter(rows.values())))} rounds")
print(f"{'carrier':<14}{'idle MiB':>10}{'KiB/flow 1k':>13}{'KiB/flow ' + str(many // 1000) + 'k':>14}"
      f"{'open MiB':>10}{'closed MiB':>12}{'after close':>13}")
for name, runs in rows.items():
    idle = statistics.median(r[0] for r in runs) / 1024
    k1 = statistics.median((r[1] - r[0]) / 1000 for r in runs)
    km = statistics.median((r[2] - r[0]) / many for r in runs)
    opened = statistics.median(r[2] for r in runs) / 1024
    closed = statistics.median(r[3] for r in runs) / 1024
    back = statistics.median((r[3] - r[0]) / r[0] * 100 for r in runs)
    print(f"{name:<14}{idle:>10.1f}{k1:>13.2f}{km:>14.2f}{opened:>10.1f}{closed:>12.1f}{back:>+12.1f}%")
print("goals: the engine <= 8 KiB a flow, the daemon <= 30 MiB idle, after close within 10 % of the start")
PY

#!/usr/bin/env bash
# Throughput across the mesh next to a direct path, in the same run: two
# engines joined through the stand-ins (corvel-mesh-demo --bench), iperf3
# (TCP, both directions) from engine A's side to a server on loopback, once
# across the mesh to engine B (relayed through the node and the mesh server)
# and once straight to the server. (A's direct route would refuse the
# server: the engine dials no loopback address.) Everything stays on
# loopback. Prints Gbit/s.
# As root, then the same between two engines behind two masquerading NATs
# (corvel-mesh-punch-demo --bench, namespaces of its own): once over the
# peer-to-peer path they punched, once over the relay with UDP between the
# NATs blocked.
#   bench/mesh.sh [release build folder]   (needs iperf3)
set -euo pipefail
source "$(dirname "$0")/common.sh"
needs iperf3 python3
demo="$build/engine/mesh/corvel-mesh-demo"
[ -x "$demo" ] || { echo "no $demo (build the release tree first)"; exit 1; }
work=$(mktemp -d)
exit_steps+=("rm -rf $work")
port=$((20000 + RANDOM % 20000))
# A fresh iperf3 server for each run: a server is busy until the end of its test's
# connections has reached it, which across the mesh comes long after the client ended
# (the next run would find it busy).
server_pid=
fresh_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  iperf3 -s -1 -B 127.0.0.1 -p "$port" >/dev/null 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  for _ in $(seq 200); do
    ss -Hltn "src 127.0.0.1:$port" | grep -q . && return 0
    sleep 0.05
  done
  echo "iperf3 -s did not listen on port $port"
  exit 1
}
# iperf3 through local port $1, forward then reverse, in Gbit/s into got_f and got_r.
measure_fresh() {
  fresh_server
  got_f=$(iperf_run iperf3 -c 127.0.0.1 -p "$1" -t "$secs")
  fresh_server
  got_r=$(iperf_run iperf3 -c 127.0.0.1 -p "$1" -t "$secs" -R)
}
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
fresh_server
mkfifo "$work/in"
"$demo" --bench "$port" <"$work/in" >"$work/out" 2>"$work/err" &
demo_pid=$!
pids+=($demo_pid)
exec 3>"$work/in"
for _ in $(seq 1 300); do
  grep -q '^ports ' "$work/out" 2>/dev/null && break
  kill -0 "$demo_pid" 2>/dev/null || { cat "$work/err"; echo "demo ended early"; exit 1; }
  sleep 0.1
done
read -r _ mesh_port _ < <(grep '^ports ' "$work/out")
measure_fresh "$mesh_port"
mesh_f=$got_f mesh_r=$got_r
measure_fresh "$port"
direct_f=$got_f direct_r=$got_r
printf 'relayed mesh stream (A -> node -> mesh server -> B): %.3f Gbit/s forward, %.3f Gbit/s reverse\n' "$mesh_f" "$mesh_r"
printf 'straight to the server (kernel loopback):             %.3f Gbit/s forward, %.3f Gbit/s reverse\n' "$direct_f" "$direct_r"
python3 -c "print('mesh/straight: %.3f forward, %.3f reverse' % ($mesh_f/max($direct_f,1e-9), $mesh_r/max($direct_r,1e-9)))"
exec 3>&-

punch="$build/engine/mesh/corvel-mesh-punch-demo"
if [ "$(id -u)" -ne 0 ] || [ ! -x "$punch" ]; then
  echo "behind two NATs: skipped (needs root and $punch)"
  exit 0
fi
declare -A nat_f nat_r
for mode in direct relay; do
  mkfifo "$work/in_$mode"
  args=(--bench $((20000 + RANDOM % 20000)))  # and the next port: one iperf3 server each way
  [ "$mode" = relay ] && args+=(--relay)
  "$punch" "${args[@]}" <"$work/in_$mode" >"$work/out_$mode" 2>"$work/err_$mode" &
  punch_pid=$!
  pids+=($punch_pid)
  exec 4>"$work/in_$mode"
  for _ in $(seq 1 900); do
    grep -q '^bench ' "$work/out_$mode" 2>/dev/null && break
    kill -0 "$punch_pid" 2>/dev/null || { cat "$work/err_$mode"; echo "punch demo ended early"; exit 1; }
    sleep 0.1
  done
  read -r _ ns fport rport < <(grep '^bench ' "$work/out_$mode")
  # Forward and reverse each to a server of its own (the forward run's server may
  # still be busy with the end of its test's connections when the reverse run starts).
  nat_f[$mode]=$(iperf_run ip netns exec "$ns" iperf3 -c 127.0.0.1 -p "$fport" -t "$secs") ||
    { echo "an iperf3 run failed"; exit 1; }
  nat_r[$mode]=$(iperf_run ip netns exec "$ns" iperf3 -c 127.0.0.1 -p "$rport" -t "$secs" -R) ||
    { echo "an iperf3 run failed"; exit 1; }
  exec 4>&-
  wait "$punch_pid" || true
done
printf 'behind two NATs, punched peer-to-peer path (A -> NAT -> NAT -> B): %.3f Gbit/s forward, %.3f Gbit/s reverse\n' "${nat_f[direct]}" "${nat_r[direct]}"
printf 'behind two NATs, relay (UDP between the NATs blocked):            %.3f Gbit/s forward, %.3f Gbit/s reverse\n' "${nat_f[relay]}" "${nat_r[relay]}"
python3 -c "print('peer-to-peer/relay: %.3f forward, %.3f reverse' % (${nat_f[direct]}/max(${nat_f[relay]},1e-9), ${nat_r[direct]}/max(${nat_r[relay]},1e-9)))"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"

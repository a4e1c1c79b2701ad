#!/usr/bin/env bash
# Throughput across the mesh next to a direct route, in the same run: two
# engines joined through the stand-ins (corvel-mesh-demo --bench), iperf3
# (TCP, both directions) from engine A's side to a server on loopback, once
# across the mesh to engine B (relayed through the node and the mesh server)
# and once on A's direct route. Everything stays on loopback. Prints Gbit/s.
#   bench/mesh.sh [release build folder]   (needs iperf3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/release}"
secs="${TAVO_BENCH_SECONDS:-5}"
command -v iperf3 >/dev/null || { echo "needs iperf3"; exit 1; }
demo="$build/engine/mesh/corvel-mesh-demo"
[ -x "$demo" ] || { echo "no $demo (build the release tree first)"; exit 1; }
work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
iperf_pid=""
demo_pid=""
cleanup() {
  [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null || true
  [ -n "$iperf_pid" ] && kill "$iperf_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
iperf3 -s -B 127.0.0.1 -p "$port" >/dev/null 2>&1 &
iperf_pid=$!
mkfifo "$work/in"
"$demo" --bench "$port" <"$work/in" >"$work/out" 2>"$work/err" &
demo_pid=$!
exec 3>"$work/in"
for _ in $(seq 1 300); do
  grep -q '^ports ' "$work/out" 2>/dev/null && break
  kill -0 "$demo_pid" 2>/dev/null || { cat "$work/err"; echo "demo ended early"; exit 1; }
  sleep 0.1
done
read -r _ mesh_port direct_port < <(grep '^ports ' "$work/out")
gbits() { python3 -c 'import json,sys; print("%.3f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'; }
measure() {
  local p=$1 fwd rev
  fwd=$(iperf3 -c 127.0.0.1 -p "$p" -t "$secs" -J | gbits)
  rev=$(iperf3 -c 127.0.0.1 -p "$p" -t "$secs" -R -J | gbits)
  echo "$fwd $rev"
}
read -r mesh_f mesh_r < <(measure "$mesh_port")
read -r direct_f direct_r < <(measure "$direct_port")
echo "relayed mesh stream (A -> node -> mesh server -> B): ${mesh_f} Gbit/s forward, ${mesh_r} Gbit/s reverse"
echo "direct route of engine A:                             ${direct_f} Gbit/s forward, ${direct_r} Gbit/s reverse"
python3 -c "print('mesh/direct: %.3f forward, %.3f reverse' % ($mesh_f/max($direct_f,1e-9), $mesh_r/max($direct_r,1e-9)))"
exec 3>&-

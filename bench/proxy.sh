#!/usr/bin/env bash
# Throughput of a proxy route against a direct route of the same engine, in
# namespaces of its own: iperf3 (TCP, MTU 1500, both directions) through
# tavo-tun-pump (TUN -> corvel.h -> netstack), once to 10.99.0.2 (an intranet
# address: direct) and once to 203.0.113.9 (the gateway: the proxy group, an
# HTTP/2 carrier to the node stand-in, whose route map leads back to the same
# iperf3 server). Prints Gbit/s and the proxied / direct ratio.
#   bench/proxy.sh [release build folder]   (root; needs iperf3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/release}"
secs="${TAVO_BENCH_SECONDS:-5}"
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 1; }
for t in iperf3 ip python3; do command -v "$t" >/dev/null || { echo "needs $t"; exit 1; }; done
tag=$$
nss=()
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in "${nss[@]}"; do ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null || true; done
  for n in "${nss[@]}"; do ip netns del "$n" 2>/dev/null || true; done
}
trap cleanup EXIT
mkns() { ip netns add "$1"; nss+=("$1"); ip -n "$1" link set lo up; }
measure() {
  local ns=$1 server=$2 fwd rev
  fwd=$(ip netns exec "$ns" iperf3 -c "$server" -t "$secs" -J | python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9)')
  rev=$(ip netns exec "$ns" iperf3 -c "$server" -t "$secs" -R -J | python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9)')
  echo "$fwd $rev"
}

mkns "bpc$tag"; mkns "bpe$tag"
ip -n "bpe$tag" addr add 10.99.0.2/32 dev lo
out=$(mktemp)
"$build/testing/tun_pump/tavo-tun-pump" "bpc$tag" "bpe$tag" --node 203.0.113.9:5201=10.99.0.2:5201 >"$out" & pids+=($!)
for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.1; done
grep -q ready "$out" || { echo "tavo-tun-pump did not start"; exit 1; }
ip -n "bpc$tag" link set tun0 mtu 1500 up
ip -n "bpc$tag" addr add 10.77.0.1/32 dev tun0
ip -n "bpc$tag" route add default dev tun0
ip netns exec "bpe$tag" iperf3 -s -D -B 10.99.0.2 >/dev/null; sleep 0.3
read -r dir_f dir_r < <(measure "bpc$tag" 10.99.0.2)
read -r prx_f prx_r < <(measure "bpc$tag" 203.0.113.9)

python3 - "$dir_f" "$dir_r" "$prx_f" "$prx_r" <<'PY'
import sys
df, dr, pf, pr = map(float, sys.argv[1:])
print(f"{'route':<10}{'forward':>12}{'reverse':>12}   (Gbit/s)")
for name, f, r in (("direct", df, dr), ("proxy h2", pf, pr)):
    print(f"{name:<10}{f:>12.3f}{r:>12.3f}")
print(f"proxy / direct: {pf/df:.2f} forward, {pr/dr:.2f} reverse (goal >= 0.7)")
PY

#!/usr/bin/env bash
# Throughput of the engine's dataplane next to two references, in namespaces
# of its own: iperf3 (TCP, MTU 1500, both directions) over a kernel veth pair,
# over slirp4netns, and over the engine (tavo-tun-pump: TUN -> corvel.h ->
# netstack -> direct sockets), the latter through a TUN with segmentation
# offload and through a plain one. Prints Gbit/s and the engine's ratios.
#   bench/dataplane.sh [release build folder]   (root; needs iperf3, slirp4netns)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/release}"
secs="${TAVO_BENCH_SECONDS:-5}"
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 1; }
for t in iperf3 slirp4netns ip; do command -v "$t" >/dev/null || { echo "needs $t"; exit 1; }; done
tag=$$
nss=()
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The iperf3 servers run detached inside our namespaces: end them there.
  for n in "${nss[@]}"; do ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null || true; done
  for n in "${nss[@]}"; do ip netns del "$n" 2>/dev/null || true; done
}
trap cleanup EXIT
mkns() { ip netns add "$1"; nss+=("$1"); ip -n "$1" link set lo up; }
# iperf3 client in $1 against $2; forward and reverse Gbit/s.
gbits() { ip netns exec "$1" iperf3 -c "$2" -t "$secs" -J "${@:3}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9)'; }
measure() { echo "$(gbits "$1" "$2") $(gbits "$1" "$2" -R)"; }

# 1. kernel veth
mkns "bva$tag"; mkns "bvb$tag"
ip link add "va$tag" type veth peer name "vb$tag"
ip link set "va$tag" netns "bva$tag"; ip link set "vb$tag" netns "bvb$tag"
ip -n "bva$tag" addr add 10.98.0.1/24 dev "va$tag"; ip -n "bva$tag" link set "va$tag" mtu 1500 up
ip -n "bvb$tag" addr add 10.98.0.2/24 dev "vb$tag"; ip -n "bvb$tag" link set "vb$tag" mtu 1500 up
ip netns exec "bvb$tag" iperf3 -s -D >/dev/null; sleep 0.3
read -r veth_f veth_r < <(measure "bva$tag" 10.98.0.2)

# 2. slirp4netns: its "host" is a namespace of ours with the server on loopback
mkns "bsh$tag"; mkns "bsc$tag"
ip netns exec "bsc$tag" sleep 3600 & pids+=($!); sleep 0.2
ip netns exec "bsh$tag" slirp4netns --configure --mtu 1500 "${pids[-1]}" tap0 >/dev/null 2>&1 & pids+=($!); sleep 1
ip netns exec "bsh$tag" iperf3 -s -D >/dev/null; sleep 0.3
read -r slirp_f slirp_r < <(measure "bsc$tag" 10.0.2.2)

# 3. the engine, through a TUN with segmentation offload and through a plain one
# Sets fwd and rev (in this shell: the pump must be in pids for the clean-up).
engine_run() {
  local c=$1 e=$2 out
  mkns "$c"; mkns "$e"
  ip -n "$e" addr add 10.99.0.2/32 dev lo
  out=$(mktemp)
  TAVO_TUN_OFFLOAD=$3 "$build/testing/tun_pump/tavo-tun-pump" "$c" "$e" >"$out" & pids+=($!)
  for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.1; done
  ip -n "$c" link set tun0 mtu 1500 up
  ip -n "$c" addr add 10.77.0.1/32 dev tun0
  ip -n "$c" route add default dev tun0
  ip netns exec "$e" iperf3 -s -D -B 10.99.0.2 >/dev/null; sleep 0.3
  fwd=$(gbits "$c" 10.99.0.2); rev=$(gbits "$c" 10.99.0.2 -R)
}
engine_run "bec$tag" "bee$tag" 1; eng_f=$fwd; eng_r=$rev
engine_run "bpc$tag" "bpe$tag" 0; plain_f=$fwd; plain_r=$rev

python3 - "$veth_f" "$veth_r" "$slirp_f" "$slirp_r" "$eng_f" "$eng_r" "$plain_f" "$plain_r" <<'PY'
import sys
vf, vr, sf, sr, ef, er, pf, pr = map(float, sys.argv[1:])
print(f"{'path':<22}{'forward':>10}{'reverse':>10}   (Gbit/s)")
for name, f, r in (("veth", vf, vr), ("slirp4netns", sf, sr), ("engine", ef, er), ("engine, TUN no offload", pf, pr)):
    print(f"{name:<22}{f:>10.3f}{r:>10.3f}")
print(f"engine / slirp4netns: {ef/sf:.2f} forward, {er/sr:.2f} reverse (goal >= 2)")
print(f"engine / veth:        {ef/vf:.3f} forward, {er/vr:.3f} reverse (goal >= 0.2)")
PY

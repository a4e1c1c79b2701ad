#!/usr/bin/env bash
# Throughput of the engine's dataplane next to two references, in namespaces
# of its own: iperf3 (TCP, MTU 1500, both directions) over a kernel veth pair,
# over slirp4netns, and over the engine (tavo-tun-pump: TUN -> corvel.h ->
# netstack -> direct sockets), the latter through a TUN with segmentation
# offload and through a plain one. Prints Gbit/s and the engine's ratios, and
# the round trip through the engine that its sender saw: one flow moves at
# most one receive window (46720 bytes, no window scaling) per round trip.
#   bench/dataplane.sh [release build folder]   (root; needs iperf3, slirp4netns)
set -euo pipefail
source "$(dirname "$0")/common.sh"
needs_root
needs iperf3 slirp4netns ip python3

# 1. kernel veth
mkns "bva$tag"; mkns "bvb$tag"
ip link add "va$tag" netns "bva$tag" type veth peer name "vb$tag" netns "bvb$tag"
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
  local c=$1 e=$2
  mkns "$c"; mkns "$e"
  ip -n "$e" addr add 10.99.0.2/32 dev lo
  TAVO_TUN_OFFLOAD=$3 start_tun_pump "$c" "$e"
  ip netns exec "$e" iperf3 -s -D -B 10.99.0.2 >/dev/null; sleep 0.3
  read -r fwd rev < <(measure "$c" 10.99.0.2)
}
engine_run "bec$tag" "bee$tag" 1; eng_f=$fwd; eng_r=$rev
rtt=$(sender_rtt "bec$tag" 10.99.0.2)
engine_run "bpc$tag" "bpe$tag" 0; plain_f=$fwd; plain_r=$rev

python3 - "$veth_f" "$veth_r" "$slirp_f" "$slirp_r" "$eng_f" "$eng_r" "$plain_f" "$plain_r" "$rtt" <<'PY'
import sys
vf, vr, sf, sr, ef, er, pf, pr, rtt = map(float, sys.argv[1:])
print(f"{'path':<22}{'forward':>10}{'reverse':>10}   (Gbit/s)")
for name, f, r in (("veth", vf, vr), ("slirp4netns", sf, sr), ("engine", ef, er), ("engine, TUN no offload", pf, pr)):
    print(f"{name:<22}{f:>10.3f}{r:>10.3f}")
print(f"engine / slirp4netns: {ef/sf:.2f} forward, {er/sr:.2f} reverse (goal >= 2)")
print(f"engine / veth:        {ef/vf:.3f} forward, {er/vr:.3f} reverse (goal >= 0.2)")
if rtt > 0:
    print(f"engine forward: the sender's mean round trip {rtt:.0f} us; one 46720-byte window per round trip is "
          f"{46720 * 8 / (rtt * 1e-6) / 1e9:.3f} Gbit/s")
PY

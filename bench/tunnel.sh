#!/usr/bin/env bash
# Throughput of the tunnel daemon with the real engine next to the kernel's own routing, in
# one run and namespaces of its own: iperf3 (TCP, both directions) from a client namespace
# to a server namespace over a veth pair, first routed by the kernel, then through the
# daemon (TUN -> packet loop -> engine -> the engine's marked direct socket). The daemon is
# tunnel-standin: the real `tunnel` with the service stand-in in its process.
# It also prints what the daemon spent per GB moved (CPU time and context switches of all
# its threads), which swings less than the ratios on a loaded machine, and the round trip
# that the sender saw through the daemon: one flow moves at most one receive window of the
# engine's stack (46720 bytes, no window scaling) per round trip.
#   bench/tunnel.sh [release build folder]   (root; needs iperf3)
set -euo pipefail
source "$(dirname "$0")/common.sh"
needs_root
needs iperf3 ip python3
[ -x "$daemon" ] && [ -x "$ctl" ] || { echo "needs $daemon and $ctl (build the tunnel folder)"; exit 1; }
cli="btc$tag"; srv="bts$tag"
work=$(mktemp -d)
exit_steps+=("rm -rf $work")
veth_namespaces "$cli" "$srv" "bta$tag" "btb$tag"
ip -n "$srv" addr add 10.200.0.1/32 dev lo
ip netns exec "$srv" iperf3 -s -D -B 10.200.0.1 >/dev/null; sleep 0.3
# 1. the kernel's routing
read -r kern_f kern_r < <(measure "$cli" 10.200.0.1)

# 2. through the daemon
start_daemon "$cli"
daemon_pid=${pids[-1]}
read -r ms0 sw0 < <(proc_cost "$daemon_pid")
read -r tun_f tun_r < <(measure "$cli" 10.200.0.1)
read -r ms1 sw1 < <(proc_cost "$daemon_pid")
rtt=$(sender_rtt "$cli" 10.200.0.1)
stop_daemon

python3 - "$kern_f" "$kern_r" "$tun_f" "$tun_r" "$((ms1 - ms0))" "$((sw1 - sw0))" "$secs" "$rtt" <<'PY'
import sys
kf, kr, tf, tr, ms, sw, secs, rtt = map(float, sys.argv[1:])
print(f"{'path':<22}{'forward':>12}{'reverse':>12}   (Gbit/s)")
for name, f, r in (("kernel routing", kf, kr), ("tunnel daemon", tf, tr)):
    print(f"{name:<22}{f:>12.3f}{r:>12.3f}")
print(f"tunnel / kernel: {tf/kf:.3f} forward, {tr/kr:.3f} reverse (goal >= 0.2)")
gb = (tf + tr) * secs / 8
if gb > 0:
    print(f"tunnel daemon cost per GB moved: {ms/gb:.0f} CPU ms, {sw/gb:.0f} context switches")
if rtt > 0:
    print(f"through the daemon: the sender's mean round trip {rtt:.0f} us; one 46720-byte window per round trip is "
          f"{46720 * 8 / (rtt * 1e-6) / 1e9:.3f} Gbit/s")
PY

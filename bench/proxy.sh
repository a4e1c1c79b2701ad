#!/usr/bin/env bash
# Throughput of a proxy route against a direct route of the same engine, in
# namespaces of its own: iperf3 (TCP, MTU 1500, both directions) through
# tavo-tun-pump (TUN -> corvel.h -> netstack), once to 10.99.0.2 (an intranet
# address: direct) and once to 203.0.113.9 (the gateway: the proxy group, an
# HTTP/2 carrier to the node stand-in, whose route map leads back to the same
# iperf3 server). Prints Gbit/s and the proxied / direct ratio.
#   bench/proxy.sh [release build folder]   (root; needs iperf3)
set -euo pipefail
source "$(dirname "$0")/common.sh"
needs_root
needs iperf3 ip python3

mkns "bpc$tag"; mkns "bpe$tag"
ip -n "bpe$tag" addr add 10.99.0.2/32 dev lo
start_tun_pump "bpc$tag" "bpe$tag" --node 203.0.113.9:5201=10.99.0.2:5201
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

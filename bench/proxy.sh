#!/usr/bin/env bash
# Throughput of proxy routes against a direct route of the same engine, in
# namespaces of its own: iperf3 (TCP, MTU 1500, both directions) through
# tavo-tun-pump (TUN -> corvel.h -> netstack), once to 10.99.0.2 (an intranet
# address: direct) and once to 203.0.113.9 (the gateway: the proxy group, to
# the node stand-in, whose route map leads back to the same iperf3 server).
# One engine per node kind: HTTP/2 carriers, QUIC lanes, VLESS/REALITY
# connections and yamux carriers over them; each proxied figure is set
# against the direct one of its own engine. Prints Gbit/s and the ratios.
#   bench/proxy.sh [release build folder]   (root; needs iperf3)
set -euo pipefail
source "$(dirname "$0")/common.sh"
needs_root
needs iperf3 ip python3

results=$(mktemp)
exit_steps+=("rm -f $results")
for kind in h2 quic vless yamux; do
  c="bpc$tag$kind" e="bpe$tag$kind"
  mkns "$c"; mkns "$e"
  ip -n "$e" addr add 10.99.0.2/32 dev lo
  start_tun_pump "$c" "$e" --kind "$kind" --node 203.0.113.9:5201=10.99.0.2:5201
  # On every address: all but the HTTP/2 node reach it on 127.0.0.1.
  ip netns exec "$e" iperf3 -s -D >/dev/null; sleep 0.3
  read -r dir_f dir_r < <(measure "$c" 10.99.0.2)
  read -r prx_f prx_r < <(measure "$c" 203.0.113.9)
  echo "$kind $dir_f $dir_r $prx_f $prx_r" >>"$results"
  kill "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
done

python3 - "$results" <<'PY'
import sys
goals = {"h2": 0.7, "quic": 0.5}
print(f"{'route':<14}{'forward':>12}{'reverse':>12}   (Gbit/s)")
rows = [line.split() for line in open(sys.argv[1])]
for kind, df, dr, pf, pr in rows:
    df, dr, pf, pr = map(float, (df, dr, pf, pr))
    print(f"{'direct':<14}{df:>12.3f}{dr:>12.3f}")
    print(f"{'proxy ' + kind:<14}{pf:>12.3f}{pr:>12.3f}   "
          f"ratio {pf/df:.2f} forward, {pr/dr:.2f} reverse" +
          (f" (goal >= {goals[kind]})" if kind in goals else ""))
PY

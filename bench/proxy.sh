#!/usr/bin/env bash
# Throughput of proxy routes against a direct route of the same engine, in
# namespaces of its own: iperf3 (TCP, MTU 1500, both directions) through
# tavo-tun-pump (TUN -> corvel.h -> netstack), once to 10.99.0.2 (an intranet
# address: direct) and once to 203.0.113.9 (the gateway: the proxy group, to
# the node stand-in, whose route map leads back to the same iperf3 server).
# One engine per node kind: HTTP/2 carriers, QUIC lanes, VLESS/REALITY
# connections and yamux carriers over them; each proxied figure is set
# against the direct one of its own engine. The direct and the proxied route
# run in turn, TAVO_BENCH_ROUNDS (3) times each; prints the medians in Gbit/s,
# the ratios of the medians and the load average.
#   bench/proxy.sh [release build folder]   (root; needs iperf3)
#   TAVO_BENCH_KINDS="h2 quic" runs only those node kinds.
set -euo pipefail
source "$(dirname "$0")/common.sh"
needs_root
needs iperf3 ip python3

rounds="${TAVO_BENCH_ROUNDS:-3}"
results=$(mktemp)
exit_steps+=("rm -f $results")
load0=$(cut -d' ' -f1-3 /proc/loadavg)
for kind in ${TAVO_BENCH_KINDS:-h2 quic vless yamux}; do
  c="bpc$tag$kind" e="bpe$tag$kind"
  mkns "$c"; mkns "$e"
  ip -n "$e" addr add 10.99.0.2/32 dev lo
  start_tun_pump "$c" "$e" --kind "$kind" --node 203.0.113.9:5201=10.99.0.2:5201
  # On every address: all but the HTTP/2 node reach it on 127.0.0.1.
  ip netns exec "$e" iperf3 -s -D >/dev/null; sleep 0.3
  pump=${pids[-1]}
  for _ in $(seq "$rounds"); do
    for side in direct proxy; do
      dest=10.99.0.2
      [ "$side" = proxy ] && dest=203.0.113.9
      read -r ms0 sw0 < <(proc_cost "$pump")
      read -r f r < <(measure "$c" "$dest")
      read -r ms1 sw1 < <(proc_cost "$pump")
      echo "$side-$kind $f $r $((ms1 - ms0)) $((sw1 - sw0))" >>"$results"
    done
  done
  kill "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
done

PYTHONPATH="$root/bench" python3 - "$results" "$load0" "$(cut -d' ' -f1-3 /proc/loadavg)" "$secs" <<'PY'
import statistics, sys
from rounds import read_rows
rows = read_rows(sys.argv[1])
secs = float(sys.argv[4])
goals = {"h2": 0.7, "quic": 0.5}
n = len(next(iter(rows.values())))
print(f"load average {sys.argv[2]} at the start, {sys.argv[3]} at the end; medians of {n} rounds, "
      "the direct and the proxied route in turn")
print(f"{'route':<14}{'forward':>12}{'reverse':>12}   (Gbit/s)   rounds forward / reverse")
for name in rows:
    if not name.startswith("direct-"):
        continue
    kind = name[len("direct-"):]
    d, p = rows[name], rows["proxy-" + kind]
    df, dr = (statistics.median(r[i] for r in d) for i in (0, 1))
    pf, pr = (statistics.median(r[i] for r in p) for i in (0, 1))
    each = lambda runs: " ".join(f"{r[0]:.2f}" for r in runs) + " / " + " ".join(f"{r[1]:.2f}" for r in runs)
    print(f"{'direct':<14}{df:>12.3f}{dr:>12.3f}   {each(d)}")
    print(f"{'proxy ' + kind:<14}{pf:>12.3f}{pr:>12.3f}   {each(p)}")
    print(f"{'':<14}ratio {pf/df:.2f} forward, {pr/dr:.2f} reverse" +
          (f" (goal >= {goals[kind]})" if kind in goals else ""))
    # The pump's process (engine and node stand-in) per GB moved, both directions.
    per_gb = lambda runs: (statistics.median(r[2] / ((r[0] + r[1]) * secs / 8) for r in runs),
                           statistics.median(r[3] / ((r[0] + r[1]) * secs / 8) for r in runs))
    (dc, ds), (pc, ps) = per_gb(d), per_gb(p)
    print(f"{'':<14}per GB (engine and node): direct {dc:.0f} CPU ms, {ds:.0f} switches; "
          f"proxied {pc:.0f} CPU ms, {ps:.0f} switches")
PY

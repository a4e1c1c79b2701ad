#!/usr/bin/env bash
# Round trips and many flows through the tunnel daemon next to the kernel's own routing, in
# one run and namespaces of its own. Two client namespaces reach one server namespace: one
# over a veth pair routed by the kernel, one through the daemon (TUN -> packet loop ->
# engine -> the engine's direct socket) over a veth pair of its own. Per round, each path in
# turn: the ICMP echo round trip (median and p99 of 500 echoes), a 1-byte TCP request and
# response (median of 2,000), one TCP flow and 16 flows (iperf3, both directions). Three
# rounds by default; the medians and the daemon's ratios are printed with the load average,
# and the daemon's CPU and context switches per GB moved.
#   bench/roundtrip.sh [release build folder]   (root; needs iperf3)
#   TAVO_BENCH_ROUNDS=3 sets the rounds, TAVO_BENCH_SECONDS=5 each iperf3 run.
set -euo pipefail
source "$(dirname "$0")/common.sh"
needs_root
needs iperf3 ip python3
[ -x "$daemon" ] && [ -x "$ctl" ] || { echo "needs $daemon and $ctl (build the tunnel folder)"; exit 1; }
rounds="${TAVO_BENCH_ROUNDS:-3}"
kc="brk$tag"; dc="brd$tag"; srv="brs$tag"
work=$(mktemp -d)
exit_steps+=("rm -rf $work")
results="$work/results"

mkns "$kc"; mkns "$dc"; mkns "$srv"
ip -n "$srv" addr add 10.200.0.1/32 dev lo
for side in k d; do
  ns=$kc; net=1
  [ "$side" = d ] && ns=$dc && net=2
  ip link add "br$side$tag" netns "$ns" type veth peer name "bs$side$tag" netns "$srv"
  ip -n "$ns" addr add "192.0.$net.1/24" dev "br$side$tag"; ip -n "$ns" link set "br$side$tag" mtu 1500 up
  ip -n "$ns" route add default via "192.0.$net.2"
  ip -n "$srv" addr add "192.0.$net.2/24" dev "bs$side$tag"; ip -n "$srv" link set "bs$side$tag" mtu 1500 up
done
ip netns exec "$srv" iperf3 -s -D -B 10.200.0.1 >/dev/null
# The 1-byte request/response server.
ip netns exec "$srv" python3 -c '
import socket, threading
s = socket.create_server(("10.200.0.1", 7010))
def serve(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while (b := c.recv(1)):
        c.send(b)
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
' & pids+=($!)
sleep 0.3
start_daemon "$dc"
dpid=${pids[-1]}

rr_us() {
  ip netns exec "$1" python3 -c '
import socket, statistics, time
c = socket.create_connection(("10.200.0.1", 7010))
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
t = []
for _ in range(2000):
    a = time.perf_counter_ns(); c.send(b"x"); c.recv(1); t.append(time.perf_counter_ns() - a)
print(statistics.median(t) / 1000)
'
}
# ICMP echoes from namespace $1 (a raw socket: 50 to warm up, then 500 timed), "median p99" in us.
ping_us() {
  ip netns exec "$1" python3 -c '
import os, socket, statistics, struct, time
def csum(b):
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xFFFF); s += s >> 16
    return ~s & 0xFFFF
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.settimeout(1)
ident = os.getpid() & 0xFFFF
t = []
for seq in range(550):
    body = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + b"x" * 56
    pkt = body[:2] + struct.pack("!H", csum(body)) + body[4:]
    a = time.perf_counter_ns()
    s.sendto(pkt, ("10.200.0.1", 0))
    try:
        while True:
            r = s.recv(2048)
            hl = (r[0] & 15) * 4
            if r[hl] == 0 and struct.unpack("!HH", r[hl + 4:hl + 8]) == (ident, seq):
                break
    except socket.timeout:
        continue
    if seq >= 50:
        t.append((time.perf_counter_ns() - a) / 1000)
    time.sleep(0.001)
t.sort()
print(statistics.median(t), t[int(len(t) * 0.99) - 1])
'
}
flows16() {
  local f r
  f=$(ip netns exec "$1" iperf3 -c 10.200.0.1 -t "$secs" -P 16 -J | gbits)
  r=$(ip netns exec "$1" iperf3 -c 10.200.0.1 -t "$secs" -P 16 -R -J | gbits)
  echo "$f $r"
}

for round in $(seq "$rounds"); do
  for side in kernel daemon; do
    ns=$kc
    [ "$side" = daemon ] && ns=$dc
    read -r ms0 sw0 < <(proc_cost "$dpid")
    read -r p50 p99 < <(ping_us "$ns")
    rr=$(rr_us "$ns")
    read -r f1 r1 < <(measure "$ns" 10.200.0.1)
    read -r f16 r16 < <(flows16 "$ns")
    read -r ms1 sw1 < <(proc_cost "$dpid")
    echo "$side $p50 $p99 $rr $f1 $r1 $f16 $r16 $((ms1 - ms0)) $((sw1 - sw0))" >> "$results"
  done
done
stop_daemon

PYTHONPATH="$root/bench" python3 - "$results" "$secs" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import statistics, sys
from rounds import read_rows
rows = read_rows(sys.argv[1])
secs = float(sys.argv[2])
med = {n: [statistics.median(r[i] for r in runs) for i in range(9)] for n, runs in rows.items()}
print(f"load average {sys.argv[3]}; medians of {len(rows['kernel'])} rounds, each path in turn")
names = ["ICMP echo median (us)", "ICMP echo p99 (us)", "1-byte TCP request/response (us)",
         "one flow forward (Gbit/s)", "one flow reverse (Gbit/s)", "16 flows forward (Gbit/s)",
         "16 flows reverse (Gbit/s)"]
print(f"{'':<36}{'kernel':>10}{'daemon':>10}{'daemon/kernel':>15}")
for i, n in enumerate(names):
    k, d = med["kernel"][i], med["daemon"][i]
    print(f"{n:<36}{k:>10.2f}{d:>10.2f}{(d / k if k else 0):>15.3f}")
runs = rows["daemon"]
gb = statistics.median((r[3] + r[4] + r[5] + r[6]) * secs / 8 for r in runs)
print(f"daemon per GB moved: {statistics.median(r[7] for r in runs) / gb:.0f} CPU ms, "
      f"{statistics.median(r[8] for r in runs) / gb:.0f} context switches")
print("goals: ICMP median <= 50 us; one flow >= 0.2x and 16 flows >= 0.5x the kernel")
PY

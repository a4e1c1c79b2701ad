#!/usr/bin/env bash
# DNS answers per second through the engine's TUN beside unbound's cached
# answers, in namespaces of its own and in the same run: dnsperf (same query
# list, same load settings) against
#  * unbound with one thread, on loopback of its namespace, answering from its
#    cache (it forwards "test" to a dnsmasq stand-in once, while the cache is
#    primed, and never again during the timed run);
#  * the engine through tavo-tun-pump (TUN -> corvel.h -> netstack -> the
#    engine's DNS intake): the names are under "test", which the stand-in's
#    rules send to the proxy lane, so each is answered at once with its
#    synthetic address (reused on every repeat of the name).
# Prints both rates of each run (TAVO_BENCH_DNS_RUNS, 3), the ratio of their medians
# (goal >= 1) and the engine's CPU time per thousand answers.
#   bench/dns.sh [release build folder]   (root; needs dnsperf, unbound, dnsmasq)
set -euo pipefail
source "$(dirname "$0")/common.sh"
needs_root
needs dnsperf unbound dnsmasq ip python3

work=$(mktemp -d)
exit_steps+=("rm -rf $work")
names="${TAVO_BENCH_DNS_NAMES:-1000}"
for i in $(seq "$names"); do echo "n$i.bench.test A"; done >"$work/queries"
# The same load on both: 2 dnsperf threads, 16 sockets, up to 200 queries in flight.
perf_args=(-d "$work/queries" -T 2 -c 16 -q 200 -t 2)

# "Queries per second", "Queries lost" and the response codes (as CODE:count,...)
# of a dnsperf run from namespace $1 to server $2.
dnsperf_run() {
  local ns=$1 server=$2
  ip netns exec "$ns" dnsperf -s "$server" -l "$secs" "${perf_args[@]}" 2>&1 |
    python3 -c '
import re, sys
t = sys.stdin.read()
q = re.search(r"Queries per second:\s+([0-9.]+)", t)
l = re.search(r"Queries lost:\s+(\d+)", t)
c = re.search(r"Response codes:\s+(.*)", t)
if not q: sys.exit("dnsperf gave no rate:\n" + t)
codes = ",".join(f"{k}:{v}" for k, v in re.findall(r"([A-Z]+) (\d+)", c.group(1))) if c else "-"
print(q.group(1), l.group(1) if l else "0", codes)'
}

# 1. unbound, one thread, cache primed from a dnsmasq stand-in
u="bdu$tag"
mkns "$u"
ip netns exec "$u" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces \
  --listen-address=127.0.0.1 --port 5353 --local-ttl=86400 --address=/bench.test/198.51.100.7 \
  --pid-file="$work/dnsmasq.pid" 2>"$work/dnsmasq.log" & pids+=($!)
cat >"$work/unbound.conf" <<EOF
server:
  num-threads: 1
  interface: 127.0.0.1
  port: 53
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "$work"
  pidfile: "$work/unbound.pid"
  use-syslog: no
  logfile: ""
  verbosity: 0
  module-config: "iterator"
  msg-cache-size: 64m
  rrset-cache-size: 128m
  local-zone: "test." nodefault
  domain-insecure: "test."
forward-zone:
  name: "test."
  forward-addr: 127.0.0.1@5353
EOF
ip netns exec "$u" unbound -d -c "$work/unbound.conf" 2>"$work/unbound.log" & pids+=($!)
for _ in $(seq 100); do ip netns exec "$u" ss -lun 2>/dev/null | grep -q '127.0.0.1:53 ' && break; sleep 0.1; done
ip netns exec "$u" dnsperf -s 127.0.0.1 -d "$work/queries" -n 2 -c 1 -q 50 >/dev/null 2>&1  # prime the cache

# 2. the engine through its TUN
c="bdc$tag" e="bde$tag"
mkns "$c"; mkns "$e"
ip -n "$e" addr add 10.99.0.2/32 dev lo
start_tun_pump "$c" "$e" --node 203.0.113.9:5201=10.99.0.2:5201
pump=${pids[-1]}
ip netns exec "$c" dnsperf -s 192.0.2.53 -d "$work/queries" -n 2 -c 1 -q 50 >/dev/null 2>&1  # every name has its address
# Runs of both, one after the other: each dnsperf run opens new sockets, so its flows
# spread over the engine's four shards differently (and the machine's load drifts); the
# medians are compared.
runs="${TAVO_BENCH_DNS_RUNS:-3}"
rows=()
cpu_ms=0
for _ in $(seq "$runs"); do
  read -r uq ul uc < <(dnsperf_run "$u" 127.0.0.1)
  read -r cpu0 _ < <(proc_cost "$pump")
  read -r eq el ec < <(dnsperf_run "$c" 192.0.2.53)
  read -r cpu1 _ < <(proc_cost "$pump")
  cpu_ms=$((cpu_ms + cpu1 - cpu0))
  rows+=("$uq $ul $uc $eq $el $ec")
done

# A synthetic answer, to show what the engine answered.
sample=$(ip netns exec "$c" python3 - <<'PY'
import socket, struct
q = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + b"\x02n1\x05bench\x04test\x00" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)
s.sendto(q, ("192.0.2.53", 53))
r = s.recv(512)
print("rcode", r[3] & 15, "answers", struct.unpack(">H", r[6:8])[0], "last A", ".".join(map(str, r[-4:])))
PY
)

python3 - "$cpu_ms" "$secs" "$sample" "${rows[@]}" <<'PY'
import statistics, sys
cpu_ms, secs, sample = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
rows = [r.split() for r in sys.argv[4:]]
print(f"{'run':<5}{'unbound, 1 thread, cached':>27}{'lost':>6}{'engine through the TUN':>25}{'lost':>6}{'ratio':>8}   response codes (unbound / engine)")
for k, (uq, ul, uc, eq, el, ec) in enumerate(rows, 1):
    print(f"{k:<5}{float(uq):>27.0f}{ul:>6}{float(eq):>25.0f}{el:>6}{float(eq) / float(uq):>8.2f}   {uc} / {ec}")
um = statistics.median(float(r[0]) for r in rows)
em = statistics.median(float(r[3]) for r in rows)
print(f"medians: unbound {um:.0f}, engine {em:.0f} answers/s")
print(f"engine's answer to n1.bench.test A: {sample}")
print(f"engine / unbound: {em / um:.2f} (goal >= 1)")
answered = sum(float(r[3]) for r in rows) * secs
if answered > 0:
    print(f"engine CPU: {cpu_ms / (answered / 1000):.3f} ms per thousand answers (all its threads)")
PY

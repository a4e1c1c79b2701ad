#!/usr/bin/env bash
# The tunnel daemon's instructions per byte moved, which do not depend on the machine's load:
# the daemon (tunnel-standin) runs under callgrind with instrumentation off until the tunnel
# is up and a warm-up transfer is done, then one iperf3 run of 64 MiB forward and one reverse
# are counted. Prints the total per byte, the self cost by layer and the top symbols.
#   bench/instructions.sh [release build folder]   (root; needs iperf3, valgrind)
set -euo pipefail
source "$(dirname "$0")/common.sh"
needs_root
needs iperf3 ip python3 valgrind callgrind_control callgrind_annotate
[ -x "$daemon" ] && [ -x "$ctl" ] || { echo "needs $daemon and $ctl (build the tunnel folder)"; exit 1; }
cli="bic$tag"; srv="bis$tag"
work=$(mktemp -d)
exit_steps+=("rm -rf $work")
veth_namespaces "$cli" "$srv" "bia$tag" "bib$tag"
ip -n "$srv" addr add 10.200.0.1/32 dev lo
ip netns exec "$srv" iperf3 -s -D -B 10.200.0.1 >/dev/null; sleep 0.3
echo "nameserver 192.0.2.53" > "$work/resolv.conf"
mkdir -p "$work/standin"
ip netns exec "$cli" valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" \
  "$daemon" --standin-dir "$work/standin" --socket "$work/tunnel.sock" \
  --state-dir "$work/state" --cache-dir "$work" --resolv-conf "$work/resolv.conf" --ipv6-resolver 2001:db8::53 \
  2>"$work/daemon.log" &
vpid=$!
pids+=($vpid)
# Under valgrind the start takes a while.
for _ in $(seq 1200); do [ -S "$work/tunnel.sock" ] && [ -s "$work/standin/authz" ] && break; sleep 0.1; done
"$ctl" --socket "$work/tunnel.sock" start --ip 10.0.0.1 --authz-file "$work/standin/authz" >/dev/null
[ "$("$ctl" --socket "$work/tunnel.sock" message 'rules:' --payload-file "$work/standin/rules")" = rules_applied ] ||
  { echo "rules were not applied"; exit 1; }
sleep 2
ip netns exec "$cli" iperf3 -c 10.200.0.1 -n 4M >/dev/null
callgrind_control -i on "$vpid" >/dev/null 2>&1
moved=0
for dir in "" -R; do
  b=$(ip netns exec "$cli" iperf3 -c 10.200.0.1 -n 64M $dir -J |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bytes"])')
  moved=$((moved + b))
done
callgrind_control -i off "$vpid" >/dev/null 2>&1
callgrind_control -d "$vpid" >/dev/null 2>&1
"$ctl" --socket "$work/tunnel.sock" stop >/dev/null || true
kill "$vpid" 2>/dev/null || true
wait "$vpid" 2>/dev/null || true
dump=$(ls -S "$work"/cg.out* | head -1)
callgrind_annotate --threshold=100 "$dump" > "$work/annotated"
python3 - "$work/annotated" "$moved" <<'PY'
import re, sys
layers = [
    ("checksums", r"chksum|checksum_fold|ones_sum"),
    ("copies (memcpy)", r"memcpy|memmove"),
    ("zeroing (memset)", r"memset"),
    ("malloc/free", r"malloc|_int_free|free\b|cfree|counted_alloc|counted_dealloc|operator new|operator delete|"
                    r"unlink_chunk|malloc_consolidate|tcache|arena"),
    ("TUN read/write", r"TunPacketFlow|VnetSplitter|VnetCoalescer|PacketList|BatchSink|receiveCallback|readPackets|"
                       r"outbound_next"),
    ("dispatch to shards", r"siphash|dispatch_packet|flow_key|packet_hash|corvel_input"),
    ("hand-offs (queues, wakers, scheduler, locks)", r"asio::|Channel|WakeQueue|PollSignal|Waker|pthread_mutex|"
                       r"pthread_cond|futex|lll_|_Function_handler|NetstackLock|LockSlot|Completion|WaiterQueue|"
                       r"_Sp_counted|poll_output|deliver_output_batch|output_task|input_worker"),
    ("netstack", r"corvel::lwip|corvel::netstack|pbuf"),
    ("relay and flows", r"corvel::dataplane"),
]
moved = int(sys.argv[2])
total, by, top = 0, {n: 0 for n, _ in layers}, []
by["other"] = 0
for line in open(sys.argv[1]):
    m = re.match(r"^\s*([\d,]+) \([ \d.]+%\)\s+(.*)$", line)
    if not m or "PROGRAM TOTALS" in line:
        continue
    cost, name = int(m.group(1).replace(",", "")), m.group(2)
    total += cost
    top.append((cost, re.sub(r"\s*\[.*\]$", "", name)))
    for n, pat in layers:
        if re.search(pat, name):
            by[n] += cost
            break
    else:
        by["other"] += cost
print(f"{moved / 2**20:.0f} MiB moved (forward and reverse); {total / 1e6:.1f} M instructions, "
      f"{total / moved:.2f} per byte")
print(f"{'layer (self cost)':<48}{'M instr':>10}{'per byte':>10}")
for n, c in by.items():
    print(f"{n:<48}{c / 1e6:>10.1f}{c / moved:>10.2f}")
print("top symbols (self cost):")
for c, n in sorted(top, reverse=True)[:15]:
    print(f"  {c / total * 100:5.1f}%  {n[:100]}")
PY

# Shared set-up of the throughput scripts (sourced, not run): the release
# build folder (first argument), the run time, namespaces and processes that
# go away on exit, iperf3's forward and reverse Gbit/s, two namespaces on a
# veth pair, and the tunnel daemon started with the stand-in's rules.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${1:-$root/build/release}"
secs="${TAVO_BENCH_SECONDS:-5}"
tag=$$
nss=()
pids=()
exit_steps=()

needs() { for t in "$@"; do command -v "$t" >/dev/null || { echo "needs $t"; exit 1; }; done; }
needs_root() { [ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 1; }; }

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for s in "${exit_steps[@]}"; do eval "$s" || true; done
  # iperf3 servers run detached inside our namespaces: end them there.
  for n in "${nss[@]}"; do ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null || true; done
  for n in "${nss[@]}"; do ip netns del "$n" 2>/dev/null || true; done
}
trap cleanup EXIT

mkns() { ip netns add "$1"; nss+=("$1"); ip -n "$1" link set lo up; }

gbits() { python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9)'; }

# One iperf3 client run (the command and its arguments), its received Gbit/s. An iperf3
# server serves one test at a time and is done with a test only once the end of its
# connections reached it, which across a tunnel or the mesh can come after the client
# has ended: while it answers that it is busy (or, across the mesh, its refusal arrives
# as the control connection's reset), the run is asked again (60 s at most).
iperf_run() {
  local out err last=""
  for _ in $(seq 120); do
    out=$("$@" -J 2>/dev/null) || true
    err=$(python3 -c 'import json,sys
try: print(json.load(sys.stdin).get("error", ""))
except ValueError: print("no answer from iperf3")' <<<"$out")
    case "$err" in
      "") gbits <<<"$out"; return ;;
      *busy* | *"control message"*) last=$err; sleep 0.5 ;;
      *) echo "iperf3: $err" >&2; return 1 ;;
    esac
  done
  echo "iperf3: the server was still busy after 60 s ($last)" >&2
  return 1
}

# iperf3 from namespace $1 (empty: this one) to server $2, port $3 (default
# 5201): "forward reverse" in Gbit/s.
measure() {
  local ns=$1 server=$2 port=${3:-5201} run=() fwd rev
  [ -n "$ns" ] && run=(ip netns exec "$ns")
  fwd=$(iperf_run "${run[@]}" iperf3 -c "$server" -p "$port" -t "$secs") || return 1
  rev=$(iperf_run "${run[@]}" iperf3 -c "$server" -p "$port" -t "$secs" -R) || return 1
  echo "$fwd $rev"
}

# The mean round trip (µs) that the sender of an iperf3 run from namespace $1 to server $2
# saw: its kernel's smoothed estimate, queueing included.
sender_rtt() {
  ip netns exec "$1" iperf3 -c "$2" -t "$secs" -J |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["streams"][0]["sender"]["mean_rtt"])'
}

# tavo-tun-pump between client namespace $1 and engine namespace $2 (further
# arguments passed on); once it is ready the client's TUN carries its
# default route.
start_tun_pump() {
  local cns=$1 ens=$2 out
  shift 2
  out=$(mktemp)
  exit_steps+=("rm -f $out")
  "$build/testing/tun_pump/tavo-tun-pump" "$cns" "$ens" "$@" >"$out" & pids+=($!)
  for _ in $(seq 300); do grep -q ready "$out" && break; sleep 0.1; done
  grep -q ready "$out" || { echo "tavo-tun-pump did not start"; cat "$out"; exit 1; }
  ip -n "$cns" link set tun0 mtu 1500 up
  ip -n "$cns" addr add 10.77.0.1/32 dev tun0
  ip -n "$cns" route add default dev tun0
}

# CPU time (ms) and context switches (voluntary and not) of every thread of
# process $1 so far, as "ms switches". Under a loaded machine the throughput
# ratios swing with the scheduler; the cost per byte moved is steadier.
proc_cost() {
  local pid=$1 tck ms sw
  tck=$(getconf CLK_TCK)
  ms=$(cat /proc/"$pid"/task/*/stat 2>/dev/null | sed 's/.*) //' | awk -v t="$tck" '{s += $12 + $13} END {printf "%d", s * 1000 / t}')
  sw=$(cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {printf "%d", s}')
  echo "$ms $sw"
}

# A client namespace $1 and a server namespace $2 joined by a veth pair ($3 in the client,
# $4 in the server): 192.0.2.1 and 192.0.2.2, the client's default route through the server.
veth_namespaces() {
  local cns=$1 sns=$2 cdev=$3 sdev=$4
  mkns "$cns"; mkns "$sns"
  ip link add "$cdev" netns "$cns" type veth peer name "$sdev" netns "$sns"
  ip -n "$cns" addr add 192.0.2.1/24 dev "$cdev"; ip -n "$cns" link set "$cdev" mtu 1500 up
  ip -n "$cns" route add default via 192.0.2.2
  ip -n "$sns" addr add 192.0.2.2/24 dev "$sdev"; ip -n "$sns" link set "$sdev" mtu 1500 up
}

# The tunnel daemon (tunnel-standin: the real `tunnel` with the service stand-in in its
# process) and its control tool.
daemon="$build/tunnel/tests/tunnel-standin"
ctl="$build/tunnel/tavo-tunnelctl"

# Starts the daemon in namespace $1 (further arguments passed on to it), its state under
# $work and its resolver file one of ours, never the host's; then starts the tunnel and
# applies the stand-in's rules.
start_daemon() {
  local ns=$1
  shift
  echo "nameserver 192.0.2.53" > "$work/resolv.conf"
  mkdir -p "$work/standin"
  ip netns exec "$ns" "$daemon" --standin-dir "$work/standin" "$@" --socket "$work/tunnel.sock" \
    --state-dir "$work/state" --cache-dir "$work" --resolv-conf "$work/resolv.conf" --ipv6-resolver 2001:db8::53 \
    2>"$work/daemon.log" &
  pids+=($!)
  for _ in $(seq 200); do [ -S "$work/tunnel.sock" ] && [ -s "$work/standin/authz" ] && break; sleep 0.05; done
  "$ctl" --socket "$work/tunnel.sock" start --ip 10.0.0.1 --authz-file "$work/standin/authz" >/dev/null
  [ "$("$ctl" --socket "$work/tunnel.sock" message 'rules:' --payload-file "$work/standin/rules")" = rules_applied ] ||
    { echo "rules were not applied"; exit 1; }
}
stop_daemon() { "$ctl" --socket "$work/tunnel.sock" stop >/dev/null; }

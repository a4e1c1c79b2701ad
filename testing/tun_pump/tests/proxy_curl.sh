#!/usr/bin/env bash
# curl in a namespace whose default route is a TUN device pumped into an
# engine (tavo-tun-pump), fetching a file from an outside address that only
# the proxy node reaches: once per node kind (HTTP/2 carriers, VLESS/REALITY,
# yamux carriers, QUIC lanes). The engine's probe passes through each node,
# and the file arrives with the sha256 it left with. A UDP exchange to the
# same outside address comes back through the node too.
#   proxy_curl.sh <tavo-tun-pump> [kind ...]     (root; exit 77 when it cannot run)
set -uo pipefail
pump=$1
shift
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(h2 vless yamux quic)

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
[ -r /dev/net/tun ] || skip "needs /dev/net/tun"
for t in ip curl sha256sum python3 socat; do command -v "$t" >/dev/null || skip "needs $t"; done

tag=$$
work=$(mktemp -d /tmp/tavo_proxy_curl_XXXXXX)
nss=()
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for n in "${nss[@]}"; do ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null; done
  for n in "${nss[@]}"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkns() { ip netns add "$1" || skip "cannot create network namespaces"; nss+=("$1"); ip -n "$1" link set lo up; }

mkdir -p "$work/www"
head -c $((3 << 20)) /dev/urandom >"$work/www/blob.bin"
want=$(sha256sum <"$work/www/blob.bin" | cut -d' ' -f1)

failed=0
for kind in "${kinds[@]}"; do
  c="tpc$tag$kind" e="tpe$tag$kind"
  mkns "$c"; mkns "$e"
  ip -n "$e" addr add 10.99.0.2/32 dev lo
  # The web server and a UDP echo on every address of the engine namespace:
  # the HTTP/2 node reaches them at 10.99.0.2, the others on 127.0.0.1.
  ip netns exec "$e" python3 -m http.server --bind 0.0.0.0 --directory "$work/www" 8080 >/dev/null 2>&1 &
  pids+=($!)
  ip netns exec "$e" socat UDP4-RECVFROM:7777,reuseaddr,fork EXEC:cat >/dev/null 2>&1 &
  pids+=($!)
  out="$work/pump-$kind.out"
  "$pump" "$c" "$e" --kind "$kind" --node 203.0.113.9:8080=10.99.0.2:8080 --node 203.0.113.9:7777=10.99.0.2:7777 \
    >"$out" 2>"$work/pump-$kind.err" &
  pids+=($!)
  for _ in $(seq 600); do grep -q ready "$out" && break; sleep 0.1; done
  if ! grep -q ready "$out"; then
    echo "FAIL $kind: tavo-tun-pump did not start"; cat "$out" "$work/pump-$kind.err"; failed=1; continue
  fi
  ip -n "$c" link set tun0 mtu 1500 up
  ip -n "$c" addr add 10.77.0.1/32 dev tun0
  ip -n "$c" route add default dev tun0
  if ! grep -Eq '^probe [^ ]+: 0$' "$out"; then
    echo "FAIL $kind: probe: $(grep '^probe' "$out")"; failed=1
  fi
  for _ in $(seq 600); do ip netns exec "$e" bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080' 2>/dev/null && break; sleep 0.1; done
  if ! ip netns exec "$c" curl -sS --max-time 60 -o "$work/got-$kind.bin" http://203.0.113.9:8080/blob.bin; then
    echo "FAIL $kind: curl"; failed=1
  else
    got=$(sha256sum <"$work/got-$kind.bin" | cut -d' ' -f1)
    if [ "$got" = "$want" ]; then echo "ok $kind: sha256 $got"; else echo "FAIL $kind: sha256 $got, want $want"; failed=1; fi
  fi
  # UDP may lose a datagram (as while the node's lane is being set up): like
  # any UDP client, ask again, up to five times.
  reply=
  for _ in 1 2 3 4 5; do
    reply=$(echo "datagram via $kind" | ip netns exec "$c" timeout 10 socat -T 4 - UDP4:203.0.113.9:7777 2>/dev/null)
    [ -n "$reply" ] && break
  done
  if [ "$reply" = "datagram via $kind" ]; then echo "ok $kind: udp echo"; else echo "FAIL $kind: udp echo gave '$reply'"; failed=1; fi
  # Names under "test" get synthetic addresses: the first query goes through the DNS
  # pipeline, a repeat is answered at once, and a repeat carrying IP options (which takes
  # the stack's UDP input and its listener) gets the same answer byte for byte.
  if [ "$kind" = "${kinds[0]}" ]; then
    if dns=$(ip netns exec "$c" python3 - <<'PY' 2>&1
import socket, struct, sys
def ask(qid, options):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + b"\x02n7\x05check\x04test\x00" + struct.pack(">HH", 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    if options:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, b"\x01\x01\x01\x00")
    for _ in range(5):
        s.sendto(q, ("192.0.2.53", 53))
        try:
            r = s.recv(512)
        except socket.timeout:
            continue
        if struct.unpack(">H", r[:2])[0] != qid or r[3] & 15 or struct.unpack(">H", r[6:8])[0] != 1:
            sys.exit(f"query {qid:#x}: answer {r.hex()}")
        return r
    sys.exit(f"query {qid:#x}: no answer")
first, quick, through_stack = ask(0x1111, False), ask(0x2222, False), ask(0x3333, True)
addr = first[-4:]
if addr[0] != 198 or addr[1] not in (18, 19):
    sys.exit(f"not a synthetic address: {'.'.join(map(str, addr))}")
if quick[-4:] != addr or quick[2:] != through_stack[2:]:
    sys.exit(f"answers differ: {first.hex()} {quick.hex()} {through_stack.hex()}")
print(".".join(map(str, addr)))
PY
    ); then echo "ok $kind: dns answers $dns"; else echo "FAIL $kind: dns: $dns"; failed=1; fi
  fi
  kill "${pids[-1]}" 2>/dev/null; wait "${pids[-1]}" 2>/dev/null
  unset 'pids[-1]'
done
[ $failed -eq 0 ] && echo "every kind passed"
exit $failed

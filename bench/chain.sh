#!/usr/bin/env bash
# A large download through the whole data path of a connected client next to the kernel's
# own routing, in one run and namespaces of its own: curl in a client namespace fetches a
# file from a web server in the "internet" namespace, first routed by the kernel, then
# through the tunnel daemon (TUN -> packet loop -> engine) and a proxy node (tavo-h2-node,
# HTTP/2 over TLS) in that namespace. The daemon is tunnel-standin: the real `tunnel` with the
# service stand-in in its process; its catalogue names the node. It also prints what the daemon
# spent per GB moved (CPU time and context switches of all its threads), steadier than the
# ratio on a loaded machine.
#   bench/chain.sh [release build folder]   (root; needs curl)
#   TAVO_BENCH_MIB=512 sets the file's size.
set -euo pipefail
source "$(dirname "$0")/common.sh"
needs_root
needs curl ip python3
node="$build/testing/h2_node/tavo-h2-node"
for b in "$daemon" "$ctl" "$node"; do [ -x "$b" ] || { echo "needs $b (build the tunnel and testing folders)"; exit 1; }; done
mib="${TAVO_BENCH_MIB:-512}"
cli="bcc$tag"; srv="bcs$tag"
work=$(mktemp -d)
exit_steps+=("rm -rf $work")
veth_namespaces "$cli" "$srv" "bca$tag" "bcb$tag"
ip -n "$srv" addr add 203.0.113.10/32 dev lo
ip -n "$srv" addr add 10.200.0.2/32 dev lo

# The file lives in memory, and the server hands it to the kernel whole (sendfile), so the
# server is never what limits either path.
blob=$(mktemp -p /dev/shm)
exit_steps+=("rm -f $blob")
head -c "$((mib << 20))" /dev/urandom > "$blob"
ip netns exec "$srv" python3 - "$blob" <<'PY' &
import os, socket, sys, threading
path = sys.argv[1]
size = os.path.getsize(path)
s = socket.create_server(("203.0.113.10", 8080))
def serve(c):
    with c:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk:
                return
            data += chunk
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
        with open(path, "rb") as f:
            c.sendfile(f)
while True:
    conn, _ = s.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
pids+=($!)
ip netns exec "$srv" "$node" --listen 10.200.0.2 --name A --port-file "$work/node.port" --root-out "$work/node.der" \
  --log "$work/node.log" --route 203.0.113.10:8080=203.0.113.10:8080 2>"$work/node.err" &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/node.port" ] && ip netns exec "$srv" ss -ltn | grep -q 203.0.113.10:8080 && break; sleep 0.1; done
[ -s "$work/node.port" ] || { echo "the node did not start"; exit 1; }

# MB/s of one download of the file from namespace $1.
download() {
  ip netns exec "$1" curl -sS --max-time 300 -o /dev/null -w '%{size_download} %{speed_download}\n' \
    http://203.0.113.10:8080/ | python3 -c '
import sys
size, speed = map(float, sys.stdin.read().split())
if size != '"$((mib << 20))"':
    sys.exit(f"short download: {size:.0f} bytes")
print(speed / 1e6)'
}
# The best of three runs each.
best() { local b=0 v; for _ in 1 2 3; do v=$(download "$1"); b=$(python3 -c "print(max($b, $v))"); done; echo "$b"; }

# 1. the kernel's routing
kern=$(best "$cli")

# 2. through the daemon, the engine and the node
start_daemon "$cli" --node "a@10.200.0.2:$(tr -d '\n' < "$work/node.port")" --node-root "$work/node.der"
daemon_pid=${pids[-1]}
read -r ms0 sw0 < <(proc_cost "$daemon_pid")
chain=$(best "$cli")
read -r ms1 sw1 < <(proc_cost "$daemon_pid")
stop_daemon
grep -q "^node A: tcp 203.0.113.10:8080$" "$work/node.log" || { echo "the downloads did not go through the node"; exit 1; }

python3 - "$mib" "$kern" "$chain" "$((ms1 - ms0))" "$((sw1 - sw0))" <<'PY'
import sys
mib, kern, chain, ms, sw = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
print(f"download of {mib} MiB, best of three (MB/s)")
print(f"{'kernel routing':<34}{kern:>10.1f}")
print(f"{'tunnel daemon, engine, proxy node':<34}{chain:>10.1f}")
print(f"whole chain / kernel: {chain/kern:.3f} (goal >= 0.2)")
# The three downloads through the daemon moved 3 * mib MiB.
gb = 3 * mib * 2**20 / 1e9
print(f"tunnel daemon cost per GB moved: {ms/gb:.0f} CPU ms, {sw/gb:.0f} context switches")
PY

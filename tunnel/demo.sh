#!/usr/bin/env bash
# Demo of the tunnel daemon: runs `tunnel` in network and mount namespaces of its own
# (with a private /etc/resolv.conf), starts a tunnel with tavo-tunnelctl, shows the
# interface, rules, routes and DNS, stops it and shows them restored.
set -euo pipefail
build="$1"
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/net/tun ]; then
  echo "   (skipped: needs root and /dev/net/tun)"
  exit 0
fi
exec unshare -n -m bash -s "$build" <<'INNER'
set -euo pipefail
build="$1"
work=$(mktemp -d)
trap 'kill $(cat "$work/pid" 2>/dev/null) 2>/dev/null || true; umount /etc/resolv.conf 2>/dev/null || true; rm -rf "$work"' EXIT
mount --make-rprivate /
echo "nameserver 192.0.2.53" > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
ip link set lo up
ip link add veth0 type veth peer name veth1
ip link set veth0 up; ip link set veth1 up
ip addr add 192.0.2.1/24 dev veth0
ip route add default via 192.0.2.2
state() { ip -4 rule show | sed 's/^/   /'; { ip route show table 29814 2>/dev/null || true; } | sed 's/^/   table 0x7476: /'; grep nameserver /etc/resolv.conf | sed 's/^/   /'; }
# The API route: one endpoint on the namespace's (unreachable) gateway.
printf '\x91\x84\xa4type\xa6no_dns\xa2ip\xa9192.0.2.2\xa4port\xcd\x01\xbb\xa6domain\xacservice.test' > "$work/route"
"$build/tunnel/tunnel" --socket "$work/tunnel.sock" --state-dir "$work/state" --cache-dir "$work" \
  --ipv6-resolver 2001:db8::53 --default-route-file "$work/route" 2>"$work/daemon.log" &
echo $! > "$work/pid"
ctl() { "$build/tunnel/tavo-tunnelctl" --socket "$work/tunnel.sock" "$@"; }
for _ in $(seq 100); do [ -S "$work/tunnel.sock" ] && break; sleep 0.05; done
echo "-> before start:"; state
printf '\x81\xa1x\xa1y' > "$work/authz"   # the engine's header map (a placeholder credential)
echo "-> tavo-tunnelctl start --ip 10.0.0.1"
if ctl start --ip 10.0.0.1 --authz-file "$work/authz" | sed 's/^/   /'; then
  ip -br addr show dev tavo0 | sed 's/^/   /'
  ip link show dev tavo0 | head -1 | sed 's/^/   /'
  state
  echo "-> message ping: $(ctl message ping)"
  echo "-> message rules:...: $(ctl message 'rules:demo')"
  ctl status | sed 's/^/   /'
  echo "-> tavo-tunnelctl stop"; ctl stop --reason 1 | sed 's/^/   /'
  echo "-> after stop:"; state
fi
INNER

# The network of the whole-chain check, sourced by host/demo-chain inside a network namespace
# of its own (the client's: daemon, tavo-host, curl), which has no link to the root namespace:
#
#   client  veth0 192.0.2.1/24  2001:db8:1::1/64   (the physical link)
#     |
#   router  lan0  192.0.2.2/24  2001:db8:1::2/64   forwards both families, no NAT
#           wan0  198.51.100.1/24 2001:db8:2::1/64
#     |
#   internet wan1 198.51.100.2/24 2001:db8:2::2/64, and on its loopback:
#           203.0.113.10, 2001:db8:200::10   the web server (port 8080)
#           203.0.113.53, 2001:db8:200::53   dnsmasq: the network's resolver (no DHCP)
#           203.0.113.20                     the core's service stand-in
#           203.0.113.21                     the engine's service stand-in
#           10.200.0.2 ... 10.200.0.5         proxy nodes A, B, C and D
#
# The client's address may move to 192.0.3.1/24 (chain_net_move_client): the router answers on
# 192.0.3.2 then, and the internet routes both subnets to it.
#
# chain_net_up ROUTER_NS INTERNET_NS WORK_DIR   builds it; dnsmasq logs its queries into
#                                               WORK_DIR/dnsmasq.log and writes its pid to
#                                               WORK_DIR/dnsmasq.pid
# chain_net_down                                removes the two namespaces and what runs there

chain_rtr=""
chain_net=""
chain_dnsmasq=""

chain_net_v6_up() {
  # A link that goes down loses its IPv6 addresses, and a flush takes them too.
  ip addr replace 2001:db8:1::1/64 dev veth0 nodad
  ip -6 route replace default via 2001:db8:1::2
}

chain_net_up() {
  chain_rtr=$1; chain_net=$2
  local work=$3
  ip link set lo up
  ip netns add "$chain_rtr"
  ip netns add "$chain_net"
  ip -n "$chain_rtr" link set lo up
  ip -n "$chain_net" link set lo up
  ip netns exec "$chain_rtr" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  # The physical link.
  ip link add veth0 type veth peer name lan0 netns "$chain_rtr"
  ip link set veth0 up; ip addr add 192.0.2.1/24 dev veth0; ip route add default via 192.0.2.2
  chain_net_v6_up
  ip -n "$chain_rtr" link set lan0 up
  ip -n "$chain_rtr" addr add 192.0.2.2/24 dev lan0
  ip -n "$chain_rtr" addr add 2001:db8:1::2/64 dev lan0 nodad
  # The router's uplink.
  ip -n "$chain_rtr" link add wan0 type veth peer name wan1 netns "$chain_net"
  ip -n "$chain_rtr" link set wan0 up
  ip -n "$chain_rtr" addr add 198.51.100.1/24 dev wan0
  ip -n "$chain_rtr" addr add 2001:db8:2::1/64 dev wan0 nodad
  ip -n "$chain_rtr" route add default via 198.51.100.2
  ip -n "$chain_rtr" -6 route add default via 2001:db8:2::2
  ip -n "$chain_net" link set wan1 up
  ip -n "$chain_net" addr add 198.51.100.2/24 dev wan1
  ip -n "$chain_net" addr add 2001:db8:2::2/64 dev wan1 nodad
  ip -n "$chain_net" route add 192.0.2.0/24 via 198.51.100.1
  ip -n "$chain_net" route add 192.0.3.0/24 via 198.51.100.1
  ip -n "$chain_net" -6 route add 2001:db8:1::/64 via 2001:db8:2::1
  local a
  for a in 203.0.113.10 203.0.113.53 203.0.113.20 203.0.113.21 10.200.0.2 10.200.0.3 10.200.0.4 10.200.0.5; do
    ip -n "$chain_net" addr add "$a/32" dev lo
  done
  for a in 2001:db8:200::10 2001:db8:200::53; do
    ip -n "$chain_net" addr add "$a/128" dev lo nodad
  done
  # The resolver: knows the web server's name and has no upstream.
  ip netns exec "$chain_net" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --user=root --group=root --pid-file= --bind-interfaces \
    --listen-address=203.0.113.53 --listen-address=2001:db8:200::53 \
    --host-record=www.chain.test,203.0.113.10,2001:db8:200::10 \
    --log-queries --log-facility="$work/dnsmasq.log" 2>"$work/dnsmasq.err" &
  chain_dnsmasq=$!
  echo "$chain_dnsmasq" > "$work/dnsmasq.pid"
  for _ in $(seq 600); do
    ip netns exec "$chain_net" ss -lun 2>/dev/null | grep -q '203.0.113.53:53' && break
    sleep 0.1
  done
}

# Moves the client to 192.0.3.1/24 ("new") or back to 192.0.2.1/24 ("old").
chain_net_move_client() {
  if [ "$1" = new ]; then
    ip -n "$chain_rtr" addr add 192.0.3.2/24 dev lan0
    ip addr flush dev veth0; ip addr add 192.0.3.1/24 dev veth0; ip route replace default via 192.0.3.2
  else
    ip addr flush dev veth0; ip addr add 192.0.2.1/24 dev veth0; ip route replace default via 192.0.2.2
    chain_net_v6_up
    ip -n "$chain_rtr" addr del 192.0.3.2/24 dev lan0
  fi
}

chain_net_down() {
  local ns
  # dnsmasq is a job of the shell that sourced this file: stopped and waited for here, so the
  # shell has nothing to report about it.
  if [ -n "$chain_dnsmasq" ]; then
    kill "$chain_dnsmasq" 2>/dev/null || true
    wait "$chain_dnsmasq" 2>/dev/null || true
    chain_dnsmasq=""
  fi
  for ns in "$chain_net" "$chain_rtr"; do
    [ -n "$ns" ] || continue
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}

# Peers behind delayed links, sourced by a script that runs in a network namespace of its own
# (the client's). The kernel here has no netem qdisc, so the delay is Debian's vde-switch and
# vde-wirefilter on the link layer:
#
#   client  c0 10.77.0.1/24 --- lan0 [br0]                      (the network's bridge, in NET_NS)
#                                      |
#                                    tap tX <- wirefilter (delay) <- vde_switch (hub) -> tap aX
#                                                                                       |
#                                                                           [bX] hX --- eth0 of PEER_NS
#
# Each peer's link sits on a bridge of its own with tap aX; tap tX is on the network's bridge;
# a hub switch on aX and a wirefilter between that switch and tX carry every frame across,
# holding those from the peer toward the client for the delay (so a round trip takes it once).
# Neighbours are entered statically on both ends: an address lookup through a long delay would
# otherwise fail before the first packet leaves.
#
# delayed_net_up NET_NS WORK_DIR              the network's bridge and the client's link c0
# delayed_peer_up NAME PEER_NS IPV4 MS        a peer namespace at IPV4/24, MS ms away (+1 ms jitter)
# delayed_net_down                            stops what runs in the namespaces and removes them

delayed_net=""
delayed_work=""
delayed_peers=()

delayed_net_up() {
  delayed_net=$1; delayed_work=$2
  ip link set lo up
  ip netns add "$delayed_net"
  ip -n "$delayed_net" link set lo up
  ip -n "$delayed_net" link add br0 type bridge
  ip -n "$delayed_net" link set br0 up
  ip link add c0 type veth peer name lan0 netns "$delayed_net"
  ip -n "$delayed_net" link set lan0 master br0 up
  ip addr add 10.77.0.1/24 dev c0
  ip link set c0 up
}

delayed_peer_up() {
  local name=$1 ns=$2 addr=$3 ms=$4
  local dir="$delayed_work/vde-$name" n="ip netns exec $delayed_net"
  ip netns add "$ns"
  delayed_peers+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$delayed_net" link add "h$name" type veth peer name eth0 netns "$ns"
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$delayed_net" link add "b$name" type bridge
  ip -n "$delayed_net" link set "b$name" up
  ip -n "$delayed_net" link set "h$name" master "b$name" up
  $n ip tuntap add dev "a$name" mode tap
  $n ip tuntap add dev "t$name" mode tap
  ip -n "$delayed_net" link set "a$name" master "b$name" up
  ip -n "$delayed_net" link set "t$name" master br0 up
  # Never through dpipe: it damages packets.
  $n vde_switch --daemon --hub --tap "a$name" --sock "$dir" </dev/null >"$dir-switch.log" 2>&1
  for _ in $(seq 300); do [ -S "$dir/ctl" ] && break; sleep 0.1; done
  [ -S "$dir/ctl" ] || { echo "FAIL: vde_switch for $name did not start"; cat "$dir-switch.log"; return 1; }
  $n setsid -f sh -c "sleep infinity | wirefilter -v $dir:tap://t$name -d LR$ms+1" </dev/null >"$dir-wire.log" 2>&1
  local mine peer
  mine=$(ip -br link show c0 | awk '{ print $3 }')
  peer=$(ip -n "$ns" -br link show eth0 | awk '{ print $3 }')
  ip neigh replace "$addr" lladdr "$peer" dev c0 nud permanent
  ip -n "$ns" neigh replace 10.77.0.1 lladdr "$mine" dev eth0 nud permanent
  for _ in $(seq 300); do grep -q starting "$dir-wire.log" 2>/dev/null && break; sleep 0.1; done
}

delayed_net_down() {
  local ns
  for ns in "${delayed_peers[@]}" "$delayed_net"; do
    [ -n "$ns" ] || continue
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  sleep 0.2
  for ns in "${delayed_peers[@]}" "$delayed_net"; do
    [ -n "$ns" ] || continue
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  delayed_peers=(); delayed_net=""
}

# Shared by the checks and demos that run the tunnel daemon in network and mount namespaces of
# their own (entered with `unshare -n -m`): a private /etc/resolv.conf naming 192.0.2.53, which
# never answers, and a second namespace beside this one over a veth pair (192.0.2.1 here, its
# gateway 192.0.2.2 there) with a web server on 10.200.0.1:8080. Sourced.
#   web_beside_up NS WORK WWW   sets both up (resolv.conf kept in WORK), serves the folder WWW
#                               and waits until the server listens
#   web_beside_down NS          ends NS's processes, removes NS and unmounts the resolv.conf
web_beside_up() {
  local ns="$1" work="$2" www="$3"
  mount --make-rprivate /
  echo "nameserver 192.0.2.53" > "$work/resolv.conf"
  mount --bind "$work/resolv.conf" /etc/resolv.conf
  ip link set lo up
  ip netns add "$ns"
  ip link add veth0 type veth peer name veth1 netns "$ns"
  ip link set veth0 up; ip addr add 192.0.2.1/24 dev veth0; ip route add default via 192.0.2.2
  ip -n "$ns" link set lo up; ip -n "$ns" link set veth1 up
  ip -n "$ns" addr add 192.0.2.2/24 dev veth1; ip -n "$ns" addr add 10.200.0.1/32 dev lo
  ( ip netns exec "$ns" python3 -m http.server --directory "$www" --bind 10.200.0.1 8080 >/dev/null 2>&1 & )
  # The server looks up its own name first, and the namespace's resolver does not answer:
  # wait until it listens.
  for _ in $(seq 300); do ip netns exec "$ns" ss -ltn 2>/dev/null | grep -q '10.200.0.1:8080' && break; sleep 0.1; done
}
web_beside_down() {
  ip netns pids "$1" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del "$1" 2>/dev/null || true
  umount /etc/resolv.conf 2>/dev/null || true
}

#!/usr/bin/env bash
# Demo of the tunnel daemon: runs it in network and mount namespaces of its own (with a
# private /etc/resolv.conf) beside a second namespace with a web server, starts a tunnel
# with tavo-tunnelctl, shows the interface, rules, routes and DNS, fetches the page through
# the TUN and the engine, sends app messages, reads a command's output file back, shows a
# redacted excerpt of notify.log, goes to sleep and resumes as a logind stand-in on a private
# system bus tells it (the daemon's delay lock released, then taken again), stops and shows
# everything restored, then switches the
# network lock on, shows a connection past the tunnel refused and the lock outliving a killed
# daemon, and switches it off. The daemon is
# tunnel-standin (the real daemon with the service stand-in in its process) when it was
# built, else `tunnel` against an unreachable service.
set -euo pipefail
build="$1"
src=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/net/tun ]; then
  echo "   (skipped: needs root and /dev/net/tun)"
  exit 0
fi
exec unshare -n -m bash -s "$build" "$src" <<'INNER'
set -euo pipefail
build="$1"; src="$2"
work=$(mktemp -d)
srv="tavodemo$$"
cleanup() {
  kill $(cat "$work/pid" 2>/dev/null) 2>/dev/null || true
  kill $(cat "$work/logind.pid" "$work/bus/dbus.pid" 2>/dev/null) 2>/dev/null || true
  web_beside_down "$srv"
  rm -rf "$work"
}
trap cleanup EXIT
source "$src/testing/netns/web_beside.sh"
mkdir -p "$work/www" "$work/standin"
echo "hello through the tunnel" > "$work/www/index.html"
web_beside_up "$srv" "$work" "$work/www"
state() { ip -4 rule show | sed 's/^/   /'; { ip route show table 29814 2>/dev/null || true; } | sed 's/^/   table 0x7476: /'; grep nameserver /etc/resolv.conf | sed 's/^/   /'; }
standin="$build/tunnel/tests/tunnel-standin"
# logind on a private system bus, where dbus-daemon and python3's dbus module are there: the
# daemon holds a delay lock for sleep and hears PrepareForSleep.
logind=""
if command -v dbus-daemon >/dev/null && /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null; then
  export DBUS_SYSTEM_BUS_ADDRESS=$("$src/testing/logind/bus.sh" "$work/bus")
  /usr/bin/python3 "$src/testing/logind/logind_standin.py" > "$work/logind.log" 2>&1 &
  logind=$!; echo "$logind" > "$work/logind.pid"
  for _ in $(seq 600); do grep -q '^ready' "$work/logind.log" && break; sleep 0.1; done
fi
logind_saw() { for _ in $(seq 600); do grep -qx "$1" "$work/logind.log" && return 0; sleep 0.1; done; return 1; }
common=(--socket "$work/tunnel.sock" --state-dir "$work/state" --cache-dir "$work" --ipv6-resolver 2001:db8::53)
if [ -x "$standin" ]; then
  "$standin" --standin-dir "$work/standin" "${common[@]}" 2>"$work/daemon.log" &
else
  # One endpoint on the namespace's (unreachable) gateway; a placeholder header map.
  printf '\x91\x84\xa4type\xa6no_dns\xa2ip\xa9192.0.2.2\xa4port\xcd\x01\xbb\xa6domain\xacservice.test' > "$work/route"
  printf '\x81\xa1x\xa1y' > "$work/standin/authz"; printf 'x' > "$work/standin/rules"
  "$build/tunnel/tunnel" "${common[@]}" --default-route-file "$work/route" 2>"$work/daemon.log" &
fi
echo $! > "$work/pid"
ctl() { "$build/tunnel/tavo-tunnelctl" --socket "$work/tunnel.sock" "$@"; }
for _ in $(seq 1200); do [ -S "$work/tunnel.sock" ] && break; sleep 0.05; done
echo "-> before start:"; state
echo "-> tavo-tunnelctl start --ip 10.0.0.1"
if ctl start --ip 10.0.0.1 --authz-file "$work/standin/authz" | sed 's/^/   /'; then
  ip -br addr show dev tavo0 | sed 's/^/   /'
  ip link show dev tavo0 | head -1 | sed 's/^/   /'
  state
  echo "-> message ping: $(ctl message ping)"
  echo "-> message rules:<selection>: $(ctl message 'rules:' --payload-file "$work/standin/rules")"
  echo "-> curl http://10.200.0.1:8080/ (through tavo0 and the engine):"
  curl -sS --max-time 5 http://10.200.0.1:8080/ 2>&1 | sed 's/^/   /' || true
  echo "-> message socks5_status: $(ctl message socks5_status)"
  file=$(ctl message 'command:traffic')
  echo "-> message command:traffic: $file"
  sleep 0.5
  rel=${file#*/VQPLMDNX3T.com.tavo.macos/}
  echo "-> message dmg_file_read:{\"path\":\"$rel\",\"offset\":0} (8-byte size, then the file):"
  ctl message "dmg_file_read:{\"path\":\"$rel\",\"offset\":0}" | tail -c +9 | sed 's/^/   /'
  ctl status | sed 's/^/   /'
  echo "-> notify.log (redacted), an excerpt:"
  grep -E 'corvel_new|rules|notify|command' "$work/state/group/VQPLMDNX3T.com.tavo.macos/notify.log" | head -8 | cut -c1-150 | sed 's/^/   /'
  if [ -n "$logind" ]; then
    logind_saw "inhibit sleep Tavo_tunnel delay 1" || { echo "FAIL: the daemon took no sleep lock"; exit 1; }
    echo "-> logind: the daemon holds a delay lock for sleep"
    kill -USR1 "$logind"
    logind_saw "released 1" || { echo "FAIL: the daemon kept its lock through PrepareForSleep(true)"; exit 1; }
    echo "-> logind: PrepareForSleep(true); the daemon released its lock once the tunnel was ready"
    kill -USR2 "$logind"
    logind_saw "inhibit sleep Tavo_tunnel delay 2" || { echo "FAIL: no new lock after PrepareForSleep(false)"; exit 1; }
    echo "-> logind: PrepareForSleep(false); the daemon took the lock again"
    grep -E '\[(sleep|wake)\]' "$work/state/group/VQPLMDNX3T.com.tavo.macos/notify.log" | cut -c1-150 | sed 's/^/   /'
    echo "-> curl after resume:"
    curl -sS --max-time 5 http://10.200.0.1:8080/ 2>&1 | sed 's/^/   /' || true
  fi
  echo "-> tavo-tunnelctl stop"; ctl stop --reason 1 | sed 's/^/   /'
  echo "-> after stop:"; state
  echo "-> tavo-tunnelctl lock on (the network lock: nothing leaves outside the tunnel)"
  ctl lock on | sed 's/^/   /'
  echo "-> curl http://192.0.2.2:9/ past the tunnel, locked (its packets are dropped):"
  curl -sS --max-time 5 http://192.0.2.2:9/ 2>&1 | head -1 | sed 's/^/   /' || true
  echo "-> the daemon killed: the lock stays ($(nft list tables inet))"
  kill -9 "$(cat "$work/pid")"; wait "$(cat "$work/pid")" 2>/dev/null || true
  if [ -x "$standin" ]; then "$standin" --standin-dir "$work/standin" "${common[@]}" 2>>"$work/daemon.log" &
  else "$build/tunnel/tunnel" "${common[@]}" --default-route-file "$work/route" 2>>"$work/daemon.log" & fi
  echo $! > "$work/pid"; disown
  for _ in $(seq 1200); do ctl status >/dev/null 2>&1 && break; sleep 0.05; done
  echo "-> restarted daemon: $(ctl lock)"
  echo "-> tavo-tunnelctl lock off"; ctl lock off | sed 's/^/   /'
fi
INNER

#!/usr/bin/env bash
# The daemon's systemd unit as systemd itself rates it (offline, no systemd needed): its
# exposure stays at or below 3.5 of 10, and the settings the daemon was checked against
# (tunnel_daemon_tests runs it with the same capabilities and umask) are all there.
set -euo pipefail
unit="$1"
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is missing"; exit 77; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cp "$unit" "$work/tavo-tunnel.service"
cd "$work"
if ! systemd-analyze security --offline=yes --threshold=35 ./tavo-tunnel.service >report.txt 2>&1; then
  cat report.txt
  echo "FAIL: the unit's exposure is above 3.5"
  exit 1
fi
grep -E "Overall exposure" report.txt
fail=0
for want in "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_CHOWN" "NoNewPrivileges=yes" \
            "ProtectSystem=strict" "ProtectKernelModules=yes" "ProtectKernelLogs=yes" "ProtectControlGroups=yes" \
            "ProtectClock=yes" "ProtectHostname=yes" "RestrictNamespaces=yes" "RestrictSUIDSGID=yes" \
            "LockPersonality=yes" "MemoryDenyWriteExecute=yes" "SystemCallFilter=@system-service" \
            "SystemCallArchitectures=native" "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK" \
            "DevicePolicy=closed" "DeviceAllow=/dev/net/tun rw" "UMask=0077" "LimitNOFILE=65536"; do
  grep -qxF "$want" tavo-tunnel.service || { echo "FAIL: the unit lacks $want"; fail=1; }
done
exit $fail

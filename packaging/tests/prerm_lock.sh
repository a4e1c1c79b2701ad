#!/usr/bin/env bash
# The package's prerm in a network namespace of its own holding the network lock's table:
# an upgrade keeps the lock, a removal lifts it.
set -euo pipefail
prerm="$1"
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for a network namespace"; exit 77; }
command -v nft >/dev/null || { echo "SKIP: needs nft (nftables)"; exit 77; }
# systemctl stands in: the script must not reach this machine's units.
stub=$(mktemp -d)
printf '#!/bin/sh\nexit 0\n' >"$stub/systemctl"
chmod +x "$stub/systemctl"
ns="tavoprerm$$"
ip netns add "$ns" || { rm -rf "$stub"; echo "SKIP: cannot create a network namespace"; exit 77; }
trap 'ip netns del "$ns"; rm -rf "$stub"' EXIT
in_ns() { ip netns exec "$ns" env PATH="$stub:$PATH" "$@"; }
in_ns nft add table inet tavo_lock || { echo "SKIP: nftables cannot be used here"; exit 77; }
in_ns sh "$prerm" upgrade >/dev/null 2>&1
in_ns nft list table inet tavo_lock >/dev/null || { echo "FAIL: an upgrade lifted the network lock"; exit 1; }
in_ns sh "$prerm" remove >/dev/null 2>&1
if in_ns nft list table inet tavo_lock >/dev/null 2>&1; then
  echo "FAIL: the removal left the network lock's table"
  exit 1
fi
echo "-> the removal lifted the network lock; an upgrade kept it"

#!/usr/bin/env bash
# Writes the configuration of a private system bus into DIR and starts dbus-daemon on it
# (in the background); prints the bus address. Usage: bus.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cat > "$dir/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
# The address file of an earlier bus in DIR must go first: the new daemon's file is truncated only
# once its background process runs, and the wait below would read the old address (or the empty
# file in between) under load.
rm -f "$dir/address"
dbus-daemon --config-file="$dir/system.conf" --nofork --nopidfile --print-address=3 3>"$dir/address" \
  </dev/null >"$dir/dbus.log" 2>&1 &
echo $! > "$dir/dbus.pid"
for _ in $(seq 1200); do
  [ -s "$dir/address" ] && break
  sleep 0.05
done
head -1 "$dir/address"

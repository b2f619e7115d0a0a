#!/bin/sh
# Runs one avahi-utils command (avahi-browse, avahi-publish) against an avahi-daemon and a D-Bus system bus of its
# own, for a network namespace that a test made. Run it through `ip netns exec`, whose private mount namespace lets
# /run be replaced here without touching the machine's.
#
#     private_avahi.sh INTERFACE COMMAND [ARGUMENT...]
#
# The daemon uses INTERFACE only, IPv4 only, and publishes nothing of its own. The command's output is passed on;
# everything stops when the command ends or this script is sent SIGTERM.
set -eu

[ $# -ge 2 ] || { echo "usage: $0 INTERFACE COMMAND [ARGUMENT...]" >&2; exit 2; }
interface=$1
shift

mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon

cat > /run/system-bus.conf <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="org.freedesktop.Avahi"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF

cat > /run/avahi-daemon.conf <<EOF
[server]
allow-interfaces=$interface
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=no
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
EOF

bus= daemon= command=
stop() {
  for pid in $command $daemon $bus; do kill "$pid" 2>/dev/null || true; done
  wait
}
trap stop EXIT
trap 'exit 143' TERM INT

dbus-daemon --config-file=/run/system-bus.conf --nofork --nopidfile >/run/bus.log 2>&1 &
bus=$!
tries=0
until [ -S /run/dbus/system_bus_socket ]; do
  tries=$((tries + 1)); [ $tries -le 100 ] || { echo "the D-Bus daemon did not start" >&2; cat /run/bus.log >&2; exit 1; }
  sleep 0.1
done

avahi-daemon --no-chroot --no-drop-root --no-rlimits -f /run/avahi-daemon.conf >/run/avahi.log 2>&1 &
daemon=$!
# Ready once the server has reached its running state (2).
tries=0
until dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState \
    2>/dev/null | grep -q 'int32 2'; do
  tries=$((tries + 1)); [ $tries -le 100 ] || { echo "avahi-daemon did not start" >&2; cat /run/avahi.log >&2; exit 1; }
  sleep 0.1
done

"$@" &
command=$!
status=0
wait "$command" || status=$?
command=
exit $status

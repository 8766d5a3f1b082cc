# shellcheck shell=bash
# An avahi-daemon of its own inside one of netns.sh's namespaces: a private D-Bus
# system bus, a private /run (avahi's pid file and socket sit at fixed paths there), a
# configuration of its own, and only the veth end as its interface. Source after netns.sh.
#
#   avahi_start a|b HOSTNAME DIR   starts dbus-daemon and avahi-daemon; DIR holds their files
#   avahi_in a|b DIR CMD...        runs an avahi client (avahi-browse, avahi-publish) there
#   avahi_spawn a|b DIR VAR CMD... the same in the background; its PID lands in VAR
#
# Every process is started through netns_spawn, so netns_cleanup ends it by its PID.

avahi_start() {
  local ns=$1 host=$2 dir=$3 pid i
  mkdir -p "$dir"
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
  cat >"$dir/avahi.conf" <<EOF
[server]
host-name=$host
use-ipv4=yes
use-ipv6=no
allow-interfaces=$NETNS_IF
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
[reflector]
enable-reflector=no
[rlimits]
EOF
  netns_spawn "$ns" pid dbus-daemon --nofork --nopidfile --config-file="$dir/bus.conf" \
    >"$dir/dbus.log" 2>&1
  for i in $(seq 1 100); do
    [ -S "$dir/system_bus_socket" ] && break
    sleep 0.05
  done
  [ -S "$dir/system_bus_socket" ] || { echo "avahi_env: no D-Bus socket" >&2; return 1; }
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket" netns_spawn "$ns" pid \
    unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon &&
      exec avahi-daemon -f "$0" --no-drop-root --no-chroot --no-rlimits --no-proc-title' \
    "$dir/avahi.conf" >"$dir/avahi.log" 2>&1
  for i in $(seq 1 200); do
    grep -q 'Server startup complete' "$dir/avahi.log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "avahi_env: avahi-daemon did not start:" >&2
  cat "$dir/avahi.log" >&2
  return 1
}

avahi_in() {
  local ns=$1 dir=$2
  shift 2
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket" netns_exec "$ns" "$@"
}

avahi_spawn() {
  local ns=$1 dir=$2 var=$3
  shift 3
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket" netns_spawn "$ns" "$var" "$@"
}

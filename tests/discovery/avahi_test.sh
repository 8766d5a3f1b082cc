#!/usr/bin/env bash
# The responder and the browser against avahi, an mDNS implementation of its own:
# avahi-daemon in namespace b, the mDNS object (mdns_probe) in namespace a, one veth
# between them; then a second avahi-daemon beside the object in a, sharing port 5353.
# Needs root. Usage: avahi_test.sh MDNS_PROBE
set -u
here=$(dirname "$0")
probe=${1:?usage: avahi_test.sh MDNS_PROBE}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for network namespaces"
  exit 77
fi
for tool in avahi-daemon avahi-browse avahi-publish dbus-daemon dig /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (tools/install-deps.sh installs it)"; exit 1; }
done

source "$here/../support/netns.sh"
source "$here/avahi_env.sh"
T=$(mktemp -d /tmp/gmdisc-avahi.XXXXXX)
NETNS_NO_TRAP=1
trap 'netns_cleanup; rm -rf "$T"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

source "$here/checks.sh"

netns_pair gmdisc-av || { echo "FAIL: no namespaces"; exit 1; }
avahi_start b gmdisc-b "$T/b" || exit 1

# --- the share, seen by avahi-browse --------------------------------------------------
avahi_spawn b "$T/b" browse_b avahi-browse -rp _glimmora._tcp >"$T/browse_b.txt" 2>&1
sleep 0.5  # the browser has asked once and listens
start=$(date +%s%N)
netns_spawn_host a share gmdisc-a "$probe" share "PC - Desk" "Desk Cam" 47800 >/dev/null
resolved='^=;veth0;IPv4;PC\\032-\\032Desk;_glimmora\._tcp;local;gm-gmdisc-a\.local;10\.47\.0\.1;47800;'
if wait_for "$T/browse_b.txt" "$resolved" 3; then
  ok "avahi resolved the share after $(ms_since "$start") ms"
  line=$(grep -E "$resolved" "$T/browse_b.txt" | head -1)
  for item in '"v=1"' '"cam=Desk Cam"' '"pin=1"'; do
    case $line in *"$item"*) ;; *) fail "TXT item $item missing: $line" ;; esac
  done
else
  fail "avahi did not resolve the share within 3 s"
  cat "$T/browse_b.txt"
fi

# python-zeroconf, a third implementation, resolves it too.
if netns_exec b /usr/bin/python3 "$here/zeroconf_find.py" 10.47.0.2 "PC - Desk" 5 >"$T/zeroconf.txt" 2>&1 &&
  grep -Eq '^found PC - Desk 10\.47\.0\.1 47800 ' "$T/zeroconf.txt"; then
  ok "python-zeroconf resolved the share after $(cut -d' ' -f7 "$T/zeroconf.txt") ms of browsing"
else
  fail "python-zeroconf did not resolve the share: $(cat "$T/zeroconf.txt")"
fi

# Goodbye: avahi drops the service a second after the TTL 0 records (its TTL is 120 s).
netns_stop "$share"
if wait_for "$T/browse_b.txt" '^-;veth0;IPv4;PC\\032-\\032Desk;' 3; then
  ok "the share left avahi's browser at its goodbye"
else
  fail "the share stayed in avahi's browser after the goodbye"
fi

# --- a service avahi publishes, seen by the object ------------------------------------
avahi_spawn b "$T/b" publish_b avahi-publish -s "Avahi Cam" _glimmora._tcp 47801 v=1 cam=Other pin=1 \
  >"$T/publish_b.txt" 2>&1
netns_spawn a watch "$probe" gone "Avahi Cam" 20 >"$T/watch.txt"
if wait_for "$T/watch.txt" '^found Avahi Cam 10\.47\.0\.2 47801 1$' 5; then
  ok "the object lists avahi's service"
else
  fail "the object did not list avahi's service"
  cat "$T/watch.txt"
fi
netns_stop "$publish_b"
if wait_for "$T/watch.txt" '^gone Avahi Cam$' 5; then
  ok "the service left the object's list when avahi withdrew it"
else
  fail "the service stayed in the object's list after avahi withdrew it"
fi
netns_stop "$watch"

# --- side by side with avahi-daemon on the same computer ------------------------------
avahi_start a gmdisc-a "$T/a" || exit 1
avahi_spawn a "$T/a" browse_a avahi-browse -rp _glimmora._tcp >"$T/browse_a.txt" 2>&1
netns_spawn_host a share "gmdisc-a" "$probe" share "PC - Second" "Second Cam" 47802 >/dev/null
second='^=;veth0;IPv4;PC\\032-\\032Second;_glimmora\._tcp;local;gm-gmdisc-a\.local;10\.47\.0\.1;47802;'
wait_for "$T/browse_b.txt" "$second" 5 && ok "beside avahi: the share reaches the other computer" ||
  fail "beside avahi: the share did not reach the other computer"
wait_for "$T/browse_a.txt" "$second" 5 && ok "beside avahi: the local avahi resolves the share too" ||
  fail "beside avahi: the local avahi did not resolve the share"
# Unicast to port 5353 stays the daemon's, which was there first: it still answers a
# direct question for its own name.
netns_exec b dig -p 5353 @10.47.0.1 gmdisc-a.local A +tries=1 +time=2 >"$T/dig_avahi.txt" 2>&1
if grep -Eq '^gmdisc-a\.local\.[[:space:]]+[0-9]+[[:space:]]+IN[[:space:]]+A[[:space:]]+10\.47\.0\.1$' "$T/dig_avahi.txt"; then
  ok "beside the object: avahi still answers a direct unicast question for its own name"
else
  fail "beside the object: avahi did not answer a direct unicast question for its own name:"
  cat "$T/dig_avahi.txt"
fi

avahi_spawn a "$T/a" publish_a avahi-publish -s "Local Avahi" _glimmora._tcp 47803 v=1 pin=1 \
  >"$T/publish_a.txt" 2>&1
avahi_spawn b "$T/b" publish_b avahi-publish -s "Remote Avahi" _glimmora._tcp 47804 v=1 pin=1 \
  >"$T/publish_b2.txt" 2>&1
netns_exec a "$probe" find "Local Avahi" 5 >"$T/find_local.txt"
grep -q '^found Local Avahi 10\.47\.0\.1 47803 ' "$T/find_local.txt" &&
  ok "beside avahi: the object hears the local avahi's service" ||
  fail "beside avahi: the object did not hear the local avahi's service"
netns_exec a "$probe" find "Remote Avahi" 5 >"$T/find_remote.txt"
grep -q '^found Remote Avahi 10\.47\.0\.2 47804 ' "$T/find_remote.txt" &&
  ok "beside avahi: the object still hears the other computer" ||
  fail "beside avahi: the object no longer hears the other computer"
wait_for "$T/browse_b.txt" '^=;veth0;IPv4;Local\\032Avahi;.*;10\.47\.0\.1;47803;' 5 &&
  ok "beside the object: avahi's own service still reaches the other computer" ||
  fail "beside the object: avahi's service did not reach the other computer"

checks_done avahi

#!/usr/bin/env bash
# Benchmark, not a test: time from sharing start to the share being resolved by a browser
# in the other namespace, over ROUNDS rounds (default 10); prints each round and the
# median. As in the program, the mDNS object has run for a while when the service is set
# (its thread takes it over within one 200 ms pass). Two browsers: avahi-browse -r under
# avahi-daemon, and a second mDNS object.
# Needs root. Usage: resolve_bench.sh MDNS_PROBE [ROUNDS]
set -u
here=$(dirname "$0")
probe=${1:?usage: resolve_bench.sh MDNS_PROBE [ROUNDS]}
rounds=${2:-10}
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 1; }
source "$here/../support/netns.sh"
source "$here/avahi_env.sh"
T=$(mktemp -d /tmp/gmdisc-bench.XXXXXX)
NETNS_NO_TRAP=1
trap 'netns_cleanup; rm -rf "$T"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

netns_pair gmdisc-bench || exit 1
avahi_start b gmdisc-b "$T/b" || exit 1
avahi_spawn b "$T/b" browse avahi-browse -rp _glimmora._tcp >"$T/browse.txt" 2>&1
sleep 1

median() { sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

avahi_ms=()
for i in $(seq 1 "$rounds"); do
  name="Bench $i"
  netns_spawn_host a share gmdisc-a "$probe" share "$name" "Cam" 47800 700 >"$T/share.txt"
  want="^=;veth0;IPv4;Bench\\\\032$i;"
  for _ in $(seq 1 1000); do
    grep -Eq -- "$want" "$T/browse.txt" && break
    sleep 0.002
  done
  ms=$((($(date +%s%N) - $(awk '/^sharing/ {print $2}' "$T/share.txt")) / 1000000))
  grep -Eq -- "$want" "$T/browse.txt" || ms=timeout
  echo "avahi-browse round $i: $ms ms"
  avahi_ms+=("$ms")
  netns_stop "$share"
  sleep 1.5  # avahi drops the old share a second after its goodbye
done

probe_ms=()
for i in $(seq 1 "$rounds"); do
  name="Probe $i"
  netns_spawn b watch "$probe" find "$name" 10 >"$T/find.txt"
  sleep 0.5  # the browser is up and has asked once
  netns_spawn_host a share gmdisc-a "$probe" share "$name" "Cam" 47800 700 >"$T/share.txt"
  for _ in $(seq 1 1000); do
    grep -q '^found' "$T/find.txt" && break
    sleep 0.002
  done
  ms=$((($(date +%s%N) - $(awk '/^sharing/ {print $2}' "$T/share.txt")) / 1000000))
  grep -q '^found' "$T/find.txt" || ms=timeout
  echo "mdns object round $i: $ms ms"
  probe_ms+=("$ms")
  netns_stop "$share"
  netns_stop "$watch"
done

echo "median, sharing start to resolved by avahi-browse: $(printf '%s\n' "${avahi_ms[@]}" | median) ms"
echo "median, sharing start to listed by another mDNS object: $(printf '%s\n' "${probe_ms[@]}" | median) ms"

#!/usr/bin/env bash
# The responder and browser on a LAN with strangers on it: the mDNS object (mdns_probe)
# in namespace a, linked to b (10.47.0.0/24) and to c (10.48.0.0/24); a stranger in b
# sends plain UDP (hostile_peer.py), other copies share from b and c, and dig asks as a
# plain DNS resolver would. Needs root. Usage: hostile_test.sh MDNS_PROBE
set -u
here=$(cd "$(dirname "$0")" && pwd)
probe=${1:?usage: hostile_test.sh MDNS_PROBE}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for network namespaces"
  exit 77
fi
PY=/usr/bin/python3
for tool in dig "$PY"; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (tools/install-deps.sh installs it)"; exit 1; }
done
hostile() { "$PY" "$here/hostile_peer.py" "$@"; }

source "$here/../support/netns.sh"
T=$(mktemp -d /tmp/gmdisc-hostile.XXXXXX)
NETNS_NO_TRAP=1
trap 'netns_cleanup; rm -rf "$T"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

source "$here/checks.sh"

netns_pair gmdisc-hostile || { echo "FAIL: no namespaces"; exit 1; }
netns_third || { echo "FAIL: no third namespace"; exit 1; }

# --- a share in a, asked by strangers ---------------------------------------------------
netns_spawn_host a share gmdisc-a "$probe" share "PC - Desk" "Desk Cam" 47800 >/dev/null
sleep 4  # its three announcements are out

# A plain resolver asking the share's address directly gets an answer it accepts: the
# question as asked, no cache-flush bit, short TTLs.
netns_exec b dig -p 5353 @10.47.0.1 gm-gmdisc-a.local A +tries=1 +time=2 >"$T/dig_a.txt" 2>&1
if grep -q 'status: NOERROR' "$T/dig_a.txt" && ! grep -qi 'mismatch' "$T/dig_a.txt" &&
  grep -Eq '^gm-gmdisc-a\.local\.[[:space:]]+([0-9]|10)[[:space:]]+IN[[:space:]]+A[[:space:]]+10\.47\.0\.1$' "$T/dig_a.txt"; then
  ok "dig accepts the legacy unicast answer for the host name"
else
  fail "dig did not accept the answer for the host name:"
  cat "$T/dig_a.txt"
fi
netns_exec b dig -p 5353 @10.47.0.1 _glimmora._tcp.local PTR +tries=1 +time=2 >"$T/dig_ptr.txt" 2>&1
if grep -q 'status: NOERROR' "$T/dig_ptr.txt" && ! grep -qi 'mismatch' "$T/dig_ptr.txt" &&
  grep -q 'PTR[[:space:]]*PC\\032-\\032Desk\._glimmora\._tcp\.local\.' "$T/dig_ptr.txt" &&
  grep -Eq 'SRV[[:space:]]+0 0 47800 gm-gmdisc-a\.local\.' "$T/dig_ptr.txt"; then
  ok "dig accepts the legacy answer for the service, with SRV among the additional records"
else
  fail "dig did not accept the answer for the service:"
  cat "$T/dig_ptr.txt"
fi

# A question flood gets a bounded answer rate: 2000 questions a second for 3 s.
netns_exec b "$PY" "$here/hostile_peer.py" questions 3 2000 10.47.0.1 >"$T/questions.txt"
answers=$(sed -n 's/.* answers \([0-9]*\)$/\1/p' "$T/questions.txt")
if [ -n "$answers" ] && [ "$answers" -ge 1 ] && [ "$answers" -le 8 ]; then
  ok "a question flood got $answers answers in 3 s ($(cut -d' ' -f2 "$T/questions.txt") questions)"
else
  fail "a question flood got '${answers:-nothing}' answers: $(cat "$T/questions.txt")"
fi

# A message of 600 questions from an address off this link gets nothing back, neither to
# the unicast address nor through the group; from a neighbour, one bounded answer each.
netns_exec b ip addr add 192.0.2.5/32 dev "$NETNS_IF"
netns_exec a ip route add 192.0.2.0/24 dev "$NETNS_IF"
sleep 1.2  # the flood's last answer is a second old
netns_exec b "$PY" "$here/hostile_peer.py" many 192.0.2.5 10.47.0.1 600 >"$T/offlink.txt"
if grep -q ' got 0 bytes$' "$T/offlink.txt"; then
  ok "600 questions from off the link: nothing back ($(cat "$T/offlink.txt"))"
else
  fail "600 questions from off the link: $(cat "$T/offlink.txt")"
fi
netns_exec b "$PY" "$here/hostile_peer.py" many 10.47.0.2 10.47.0.1 600 >"$T/onlink.txt"
got=$(sed -n 's/.* got \([0-9]*\) bytes$/\1/p' "$T/onlink.txt")
if [ -n "$got" ] && [ "$got" -gt 0 ] && [ "$got" -le 2000 ]; then
  ok "600 questions from a neighbour: $got bytes back"
else
  fail "600 questions from a neighbour: $(cat "$T/onlink.txt")"
fi
netns_stop "$share"

# --- sixteen never-resolving shares with the largest TTL do not keep a real one out ----
netns_spawn a finder "$probe" find "Real Cam" 8 >"$T/real.txt"
netns_exec b "$PY" "$here/hostile_peer.py" fill 16 >/dev/null
netns_spawn_host c real gmdisc-c "$probe" share "Real Cam" "Cam" 47801 >/dev/null
if wait_for "$T/real.txt" '^found Real Cam 10\.48\.0\.2 47801 ' 6; then
  ok "a real share is listed after sixteen PTR-only shares of TTL 0xFFFFFFFF"
else
  fail "the real share was kept out by sixteen PTR-only shares: $(cat "$T/real.txt")"
fi
netns_stop "$real"
netns_stop "$finder"

# --- two computers with one host name each keep their own address --------------------
netns_spawn_host b first debian "$probe" share "debian - Cam B" "Cam B" 47811 >/dev/null
sleep 1.5
netns_spawn_host c second debian "$probe" share "debian - Cam C" "Cam C" 47812 >/dev/null
sleep 1
netns_exec a "$probe" list 4 >"$T/same_host.txt"
if grep -qx 'debian - Cam B 10.47.0.2 47811' "$T/same_host.txt" &&
  grep -qx 'debian - Cam C 10.48.0.2 47812' "$T/same_host.txt"; then
  ok "two computers named debian: each camera at its own address"
else
  fail "two computers named debian: $(tr '\n' ';' <"$T/same_host.txt")"
fi
netns_stop "$first"
netns_stop "$second"

checks_done hostile-network

# shellcheck shell=bash
# A LAN of its own for a test: two network namespaces joined by one veth pair.
# Needs root (ip netns). Source it from a bash test script:
#
#   source "$(dirname "$0")/../support/netns.sh"
#   netns_pair gmdisc                # namespaces gmdisc-<pid>-a and gmdisc-<pid>-b
#   netns_exec a ip -br addr         # run a command in namespace a (or b), wait for it
#   netns_spawn b SRV my_server -x   # start one in the background; its PID lands in $SRV
#   netns_host a gmdisc-a cmd ...    # run cmd in a with a host name of its own (unshare -u)
#   netns_cleanup                    # also runs on EXIT, INT and TERM
#   netns_third                      # optional: namespace c, joined to a by a second veth
#
# After netns_pair:
#   NETNS_A, NETNS_B            namespace names
#   NETNS_IF                    the veth end's name inside each namespace ("veth0")
#   NETNS_ADDR_A, NETNS_ADDR_B  IPv4 addresses of the two ends (a /24 of their own)
# After netns_third: NETNS_C, NETNS_IF_A2 (a's end of the second link), NETNS_ADDR_A2 and
# NETNS_ADDR_C (a second /24).
#
# Both veth ends are made inside the namespaces, so nothing appears in the root
# namespace and two tests running at once never clash. A route for the multicast
# range points at the veth end, so plain multicast senders work too. Every
# process netns_spawn started is ended by its PID, then whatever else still runs
# inside the two namespaces (only this test's processes can), then the namespaces
# are deleted.

NETNS_A=""
NETNS_B=""
NETNS_IF=veth0
NETNS_ADDR_A=""
NETNS_ADDR_B=""
NETNS_C=""
NETNS_IF_A2=veth1
NETNS_ADDR_A2=""
NETNS_ADDR_C=""
_netns_pids=()
_netns_done=0

# netns_pair PREFIX [SUBNET]   SUBNET is the first three octets, default 10.47.0
netns_pair() {
  local prefix=${1:?netns_pair needs a prefix} net=${2:-10.47.0}
  NETNS_A="$prefix-$$-a"
  NETNS_B="$prefix-$$-b"
  NETNS_ADDR_A="$net.1"
  NETNS_ADDR_B="$net.2"
  _netns_done=0
  if [ "${NETNS_NO_TRAP:-0}" != 1 ]; then
    trap netns_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
  fi
  ip netns add "$NETNS_A" || return 1
  ip netns add "$NETNS_B" || return 1
  ip link add name "$NETNS_IF" netns "$NETNS_A" type veth peer name "$NETNS_IF" netns "$NETNS_B" || return 1
  local ns addr
  for ns in a b; do
    if [ $ns = a ]; then addr=$NETNS_ADDR_A; else addr=$NETNS_ADDR_B; fi
    netns_exec $ns ip link set lo up || return 1
    netns_exec $ns ip addr add "$addr/24" dev "$NETNS_IF" || return 1
    netns_exec $ns ip link set "$NETNS_IF" up || return 1
    netns_exec $ns ip route add 224.0.0.0/4 dev "$NETNS_IF" || return 1
  done
  # The link is usable once both ends report it up (carrier comes a moment later).
  local i
  for i in $(seq 1 50); do
    if netns_exec a ip -br link show "$NETNS_IF" | grep -q ' UP ' &&
       netns_exec b ip -br link show "$NETNS_IF" | grep -q ' UP '; then
      return 0
    fi
    sleep 0.1
  done
  echo "netns: the veth link did not come up" >&2
  return 1
}

# netns_third [SUBNET]   SUBNET default 10.48.0; call after netns_pair
netns_third() {
  local net=${1:-10.48.0}
  NETNS_C="${NETNS_A%-a}-c"
  NETNS_ADDR_A2="$net.1"
  NETNS_ADDR_C="$net.2"
  ip netns add "$NETNS_C" || return 1
  ip link add name "$NETNS_IF_A2" netns "$NETNS_A" type veth peer name "$NETNS_IF" netns "$NETNS_C" || return 1
  netns_exec c ip link set lo up || return 1
  netns_exec c ip addr add "$NETNS_ADDR_C/24" dev "$NETNS_IF" || return 1
  netns_exec c ip link set "$NETNS_IF" up || return 1
  netns_exec c ip route add 224.0.0.0/4 dev "$NETNS_IF" || return 1
  netns_exec a ip addr add "$NETNS_ADDR_A2/24" dev "$NETNS_IF_A2" || return 1
  netns_exec a ip link set "$NETNS_IF_A2" up || return 1
  local i
  for i in $(seq 1 50); do
    if netns_exec a ip -br link show "$NETNS_IF_A2" | grep -q ' UP ' &&
       netns_exec c ip -br link show "$NETNS_IF" | grep -q ' UP '; then
      return 0
    fi
    sleep 0.1
  done
  echo "netns: the second veth link did not come up" >&2
  return 1
}

_netns_name() {
  case $1 in
    a) echo "$NETNS_A" ;;
    b) echo "$NETNS_B" ;;
    c) echo "$NETNS_C" ;;
    *) echo "$1" ;;
  esac
}

# netns_exec a|b CMD...
netns_exec() {
  local ns
  ns=$(_netns_name "$1"); shift
  ip netns exec "$ns" "$@"
}

# netns_host a|b HOSTNAME CMD...: CMD in the namespace and in a UTS namespace of its own.
netns_host() {
  local ns host=$2
  ns=$(_netns_name "$1"); shift 2
  ip netns exec "$ns" unshare -u sh -c 'hostname "$0" && exec "$@"' "$host" "$@"
}

# netns_spawn a|b VAR CMD...: CMD in the background; VAR gets its PID (ip, unshare and sh
# exec into CMD, so the PID is CMD's own). Output goes where the caller's goes; stdin
# is /dev/null, as for every background command of a script.
netns_spawn() {
  local _netns_ns=$1 _netns_var=$2
  shift 2
  # A command, not a function, goes to the background, so $! is the command's own PID.
  ip netns exec "$(_netns_name "$_netns_ns")" "$@" &
  _netns_pids+=("$!")
  printf -v "$_netns_var" '%s' "$!"
}

# netns_spawn_host a|b VAR HOSTNAME CMD...: netns_spawn with a host name of its own.
netns_spawn_host() {
  local _netns_ns=$1 _netns_var=$2
  shift 2
  local _netns_host=$1
  shift
  ip netns exec "$(_netns_name "$_netns_ns")" unshare -u sh -c 'hostname "$0" && exec "$@"' "$_netns_host" "$@" &
  _netns_pids+=("$!")
  printf -v "$_netns_var" '%s' "$!"
}

# netns_stop PID: ends one spawned process (TERM, then KILL after 5 s) and reaps it.
netns_stop() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

netns_cleanup() {
  [ "$_netns_done" = 1 ] && return 0
  _netns_done=1
  local pid ns
  for pid in "${_netns_pids[@]}"; do netns_stop "$pid"; done
  _netns_pids=()
  for ns in "$NETNS_A" "$NETNS_B" "$NETNS_C"; do
    [ -n "$ns" ] || continue
    # Anything left inside was started by this test (through netns_exec).
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  return 0
}

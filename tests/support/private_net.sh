# shellcheck shell=bash
# Source first thing in a test script that starts the program: the script runs again in a
# network namespace of its own, so the program's mDNS responder
# sends nothing onto the machine's network and side-by-side tests do not hear each other.
# Besides loopback the namespace holds 10.99.0.1 on a veth end with multicast off, as
# tests/support/private_net.h explains.
# The re-runs are execs, so the script keeps its PID (ctest's time-out still reaches it).
if [ "${GM_PRIVATE_NET:-}" != 1 ]; then
  export GM_PRIVATE_NET=1
  if [ "$(id -u)" -eq 0 ]; then _gm_unshare=(unshare -n); else _gm_unshare=(unshare -rn); fi
  exec "${_gm_unshare[@]}" bash -c 'ip link set lo up &&
    ip link add gm0 type veth peer name gm1 && ip addr add 10.99.0.1/24 dev gm0 &&
    ip link set gm0 multicast off && ip link set gm1 up && ip link set gm0 up &&
    exec bash "$0" "$@"' "$0" "$@"
fi

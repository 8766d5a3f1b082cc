# shellcheck shell=bash
# Source first thing in a test script that starts the program: the script runs again in a
# network namespace of its own with only loopback up, so the program's mDNS responder
# sends nothing onto the machine's network and side-by-side tests do not hear each other.
# The re-runs are execs, so the script keeps its PID (ctest's time-out still reaches it).
if [ "${GM_PRIVATE_NET:-}" != 1 ]; then
  export GM_PRIVATE_NET=1
  if [ "$(id -u)" -eq 0 ]; then _gm_unshare=(unshare -n); else _gm_unshare=(unshare -rn); fi
  exec "${_gm_unshare[@]}" bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

#!/usr/bin/env bash
# The real program's window while a stranger floods the LAN with announcements of one
# fake share whose SRV port changes in every message (so the camera list would change
# with every packet): the copy runs in namespace a with a display of its own
# (tests/app/lan_watch_copy.sh), the stranger in b (hostile_peer.py). After the flood the
# window must take a key (Ctrl+T, always on top) within a few seconds, and its resident
# memory must not have grown by more than GM_FLOOD_RSS_MB (default 40). Prints the
# measured times and sizes.
#   GM_FLOOD_SECONDS (20), GM_FLOOD_RATE (20000 per second), GM_FLOOD_KEY_S (6)
# Needs root, GLIMMORA and FAKECAM_DIR.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: network namespaces need root"
  exit 77
fi
NETNS_NO_TRAP=1
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../support/netns.sh"
source "$HERE/../app/window_harness.sh"
trap 'set +e; netns_cleanup; gm_cleanup' EXIT

SECONDS_FLOOD=${GM_FLOOD_SECONDS:-20}
RATE=${GM_FLOOD_RATE:-20000}
KEY_S=${GM_FLOOD_KEY_S:-6}
RSS_MB=${GM_FLOOD_RSS_MB:-40}

fail() {
  echo "FAIL: $*" >&2
  [ -f "$GM_TMP/a/app.log" ] && sed "s/^/  app: /" "$GM_TMP/a/app.log" >&2
  exit 1
}

netns_pair gmflood 10.47.0 || fail "no network namespaces"
mkdir -p "$GM_TMP/a"
netns_spawn_host a COPY gm-flood-a bash "$HERE/../app/lan_watch_copy.sh" "$GM_TMP/a" "" "version=1\n"
gm_wait 300 test -s "$GM_TMP/a/info" || fail "the copy did not start"
on() {
  local d
  d=$(cut -d' ' -f1 "$GM_TMP/a/info")
  netns_exec a env DISPLAY="$d" "$@"
}
PID=$(cut -d' ' -f2 "$GM_TMP/a/info")
main_win() { on xdotool search --onlyvisible --name '^Glimmora$' 2>/dev/null | head -1; }
has_window() { [ -n "$(main_win)" ]; }
gm_wait 150 has_window || fail "no window"
WIN=$(main_win)
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$PID/status"; }
above() { on xprop -id "$WIN" _NET_WM_STATE 2>/dev/null | grep -q _NET_WM_STATE_ABOVE; }
lists_flood() {
  on xprop -id "$WIN" _GM_CAMERA_LIST 2>/dev/null | grep -q 'Network: Flood Cam'
}
now_ms() { date +%s%3N; }

# Ctrl+T and the time until the window is kept above (or no longer): the window took the key.
key_ms() {
  local was start i
  above && was=1 || was=0
  on timeout 10 xdotool windowactivate --sync "$WIN" >/dev/null 2>&1 || true
  start=$(now_ms)
  on xdotool key ctrl+t
  for ((i = 0; i < ${GM_FLOOD_KEY_TRIES:-400}; i++)); do
    if above; then [ "$was" = 0 ] && break; else [ "$was" = 1 ] && break; fi
    sleep 0.05
  done
  echo $(($(now_ms) - start))
}
sleep 2  # the first placement settles
first=$(key_ms)
echo "before the flood: the window took Ctrl+T in $first ms"
rss0=$(rss_kb)

netns_spawn b FLOOD /usr/bin/python3 "$HERE/hostile_peer.py" flood "$SECONDS_FLOOD" "$RATE"
sleep 2
listed=0
lists_flood && listed=1
wait "$FLOOD" 2>/dev/null
rss1=$(rss_kb)
after=$(key_ms)
echo "after the flood: Ctrl+T took $after ms"
rss2=$(rss_kb)
echo "resident memory: ${rss0} kB before, ${rss1} kB at the flood's end, ${rss2} kB after the key"

[ "$listed" = 1 ] || fail "the fake share never reached the camera list: the flood did not arrive"
[ "$after" -le $((KEY_S * 1000)) ] || fail "the window took $after ms to answer a key after the flood"
growth=$(((rss2 - rss0) / 1024))
[ "$growth" -le "$RSS_MB" ] || fail "resident memory grew by $growth MB"
echo "PASS: flood_window"

#!/usr/bin/env bash
# The real program watching a camera that sends decompression bombs: 8192x8192 pictures,
# baseline and progressive with 496 scans by turns, ten a second, between good pictures.
#   hostile_pictures_e2e.sh lan    the camera is a LAN server announced by mDNS, in a
#                                  network namespace of its own beside the program's (root)
#   hostile_pictures_e2e.sh inet   the camera is an internet host, through the signalling
#                                  service on 127.0.0.1
# The program shows the good green picture, then keeps answering the window manager's
# pings while the bombs come (its memory within a few MB of the green picture's), shows
# the good blue picture that follows them, and ends within 2 s of a SIGTERM sent while
# the bombs come again. Each figure is printed.
# Needs GLIMMORA, SOURCE (hostile_source), PING (window_ping); inet also SIGNAL.
# GM_EXIT_LIMIT_MS and GM_PING_LIMIT_MS relax the bounds for sanitizers, and
# GM_GROWTH_LIMIT_KIB=0 leaves memory unbounded there.
ROAD=${1:?lan or inet}
if [ "$ROAD" = lan ] && [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: network namespaces need root"
  exit 77
fi
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "$ROAD" = lan ]; then
  NETNS_NO_TRAP=1
  source "$HERE/../support/netns.sh"
fi
source "$HERE/window_harness.sh"
if [ "$ROAD" = lan ]; then trap 'set +e; netns_cleanup; gm_cleanup' EXIT; fi

EXIT_LIMIT=${GM_EXIT_LIMIT_MS:-2000}
PING_LIMIT=${GM_PING_LIMIT_MS:-1000}
GROWTH_LIMIT=${GM_GROWTH_LIMIT_KIB:-16384}
PIN=112358
CONTROL=$GM_TMP/control
: >"$CONTROL"
command_source() { echo "$*" >>"$CONTROL"; }

fail() {
  echo "FAIL: $*" >&2
  for f in "$GM_TMP"/*.log "$GM_TMP"/b/app.log; do
    [ -s "$f" ] && sed "s|^|  $(basename "$f" .log): |" "$f" | tail -30 >&2
  done
  exit 1
}

command_source "good 0 200 0"
if [ "$ROAD" = lan ]; then
  INSTANCE="Hostile - Cam"
  netns_pair hostile 10.47.21 || fail "no network namespaces"
  netns_spawn a SOURCE_PID "$SOURCE" lan "$PIN" "$INSTANCE" "$CONTROL" >"$GM_TMP/source.out" 2>"$GM_TMP/source.log"
  mkdir -p "$GM_TMP/b"
  netns_spawn_host b COPY_PID gm-hostile-b bash "$HERE/lan_watch_copy.sh" "$GM_TMP/b" "" \
    "version=1\ncamera_id=net:$INSTANCE\ncamera_name=$INSTANCE\nnet_pin=$PIN\nwindow_w=660\nwindow_h=536\n"
  gm_wait 300 test -s "$GM_TMP/b/info" || fail "the program did not start"
  on() {
    local -a GM_ON=(netns_exec b env DISPLAY="$(cut -d' ' -f1 "$GM_TMP/b/info")")
    gm_run "$@"
  }
  app_pid() { cut -d' ' -f2 "$GM_TMP/b/info"; }
else
  ID=271828182
  SECRET=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
  "$SIGNAL" --listen 127.0.0.1 --port 0 >"$GM_TMP/signal.out" 2>"$GM_TMP/signal.log" &
  GM_PIDS+=($!)
  gm_wait 100 test -s "$GM_TMP/signal.out" || fail "the signalling service did not start"
  SERVER=http://127.0.0.1:$(head -1 "$GM_TMP/signal.out")
  "$SOURCE" inet "$SERVER" "$ID" "$SECRET" "$PIN" "$CONTROL" >"$GM_TMP/source.out" 2>"$GM_TMP/source.log" &
  GM_PIDS+=($!)
  gm_start_desktop
  export GDK_BACKEND=x11 GTK_THEME=Adwaita
  mkdir -p -m 0700 "$XDG_CONFIG_HOME/Glimmora"
  printf 'version=1\ncamera_id=id:%s\ncamera_name=Hostile Cam\ninet_server=%s\nremote=%s|%s|Hostile Cam\nwindow_w=660\nwindow_h=536\n' \
    "$ID" "$SERVER" "$ID" "$PIN" >"$XDG_CONFIG_HOME/Glimmora/settings.txt"
  chmod 0600 "$XDG_CONFIG_HOME/Glimmora/settings.txt"
  gm_wait 200 grep -qx ready "$GM_TMP/source.out" || fail "the hostile host did not register"
  gm_start_app
  on() { gm_run "$@"; }
  app_pid() { echo "$GM_APP_PID"; }
fi
gm_wait 200 grep -qx ready "$GM_TMP/source.out" || fail "the hostile source did not start"

main_win() { on xdotool search --onlyvisible --name '^Glimmora$' 2>/dev/null | head -1 || true; }
WIN=""
for _ in $(seq 150); do
  WIN=$(main_win)
  [ -n "$WIN" ] && break
  sleep 0.1
done
[ -n "$WIN" ] || fail "no window"

# The middle of the video area is the colour "R G B" within 60 of each.
shows() {
  local rgb r g b
  on import -window root "$GM_TMP/shot.png" 2>/dev/null || return 1
  rgb=$(on gm_video_middle_rgb "$GM_TMP/shot.png" "$WIN") || return 1
  read -r r g b <<<"$rgb"
  [ $((r > $1 ? r - $1 : $1 - r)) -lt 60 ] && [ $((g > $2 ? g - $2 : $2 - g)) -lt 60 ] &&
    [ $((b > $3 ? b - $3 : $3 - b)) -lt 60 ]
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$(app_pid)/status"; }

gm_wait 300 shows 0 200 0 || fail "the good green picture does not show"
echo "ok: the good picture shows"
sleep 1
BEFORE=$(rss_kib)

# The bombs, for 10 s, while the window is pinged and the memory sampled.
command_source bombs
on "$PING" "$WIN" 10 >"$GM_TMP/ping.out" &
PING_PID=$!
PEAK=$BEFORE
for _ in $(seq 100); do
  r=$(rss_kib)
  [ -n "$r" ] && [ "$r" -gt "$PEAK" ] && PEAK=$r
  sleep 0.1
done
wait "$PING_PID" || fail "window_ping failed"
read -r LONGEST PINGS <"$GM_TMP/ping.out"
GROWN=$((PEAK - BEFORE))
echo "bombs for 10 s: longest unanswered ping ${LONGEST} ms of $PINGS, memory ${BEFORE} KiB, peak +${GROWN} KiB"
[ "$PINGS" -gt 50 ] || fail "only $PINGS pings were sent"
[ "$LONGEST" -lt "$PING_LIMIT" ] || fail "the window left a ping unanswered for $LONGEST ms"
# 0: a sanitizer's allocator, whose resident size says nothing about the program's.
[ "$GROWTH_LIMIT" -eq 0 ] || [ "$GROWN" -lt "$GROWTH_LIMIT" ] || fail "memory grew by $GROWN KiB"

command_source "good 0 0 200"
gm_wait 100 shows 0 0 200 || fail "the good blue picture after the bombs does not show"
echo "ok: the next good picture shows"

# SIGTERM while the bombs come again.
command_source bombs
sleep 2
PID=$(app_pid)
T0=$(date +%s%N)
kill -TERM "$PID"
for _ in $(seq 3000); do gm_ended "$PID" && break; sleep 0.01; done
T1=$(date +%s%N)
gm_ended "$PID" || fail "the program did not end within 30 s of SIGTERM"
EXIT_MS=$(((T1 - T0) / 1000000))
echo "SIGTERM during the bombs: exited in ${EXIT_MS} ms"
[ "$EXIT_MS" -lt "$EXIT_LIMIT" ] || fail "the program took $EXIT_MS ms to end"
echo "PASS"

#!/usr/bin/env bash
# The watching side of lan_watch_bench on a display of its own, against its sharing
# side at 1280x720 and at 1920x1080, 30 pictures a second, on 127.0.0.1:
#   lan_watch_bench.sh BENCH_BINARY [SECONDS]
BENCH=$1
SECS=${2:-10}
export GLIMMORA=$BENCH FAKECAM_DIR=/nonexistent GM_SCREEN=1920x1200
source "$(dirname "$0")/window_harness.sh"
gm_start_desktop
export GDK_BACKEND=x11 GTK_THEME=Adwaita
for size in "1280 720" "1920 1080"; do
  set -- $size
  "$BENCH" serve "$1" "$2" 30 135790 >"$GM_TMP/port" &
  SERVE=$!
  GM_PIDS+=("$SERVE")
  gm_wait 50 test -s "$GM_TMP/port" || gm_fail "the sharing side did not start"
  echo "sharing $1x$2 at 30/s"
  "$BENCH" watch "$(head -1 "$GM_TMP/port")" 135790 "$SECS"
  kill "$SERVE"
  wait "$SERVE" || true
  : >"$GM_TMP/port"
done

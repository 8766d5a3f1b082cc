#!/usr/bin/env bash
# The real program sharing its fake camera over the internet through the signalling
# service: with the built-in server the label says "offline"; with a service on
# 127.0.0.1 two scripted viewers watch, the label counts them, and
# SIGTERM ends the program within a second while they watch (ROUNDS times, default 2).
# Needs GLIMMORA, FAKECAM_DIR, SIGNAL_SERVER and VIEWER (host_viewer).
source "$(dirname "$0")/../app/window_harness.sh"

ROUNDS=${ROUNDS:-2}
PIN=123456 ID=987654321 SECRET=$(printf 'e%.0s' $(seq 64))
if [ -n "${ASAN_OPTIONS:-}" ]; then export ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=0; fi
gm_start_desktop
gm_cameras "Fake Cam:/dev/fakecam0:1280x720@30/YUY2"
mkdir -p -m 0700 "$XDG_CONFIG_HOME/Glimmora"

settings() {
  printf 'version=1\ncamera_id=/dev/fakecam0\ncamera_name=Fake Cam\nshare=1\nshare_pin=%s\ninet=1\ninet_id=%s\ninet_secret=%s\ninet_server=%s\n' \
    "$PIN" "$ID" "$SECRET" "$1" >"$XDG_CONFIG_HOME/Glimmora/settings.txt"
  chmod 0600 "$XDG_CONFIG_HOME/Glimmora/settings.txt"
}
prop() { gm_prop "$GM_WIN" "$1"; }
label_is() { [ "$(prop _GM_SHARE_LABEL)" = "$1" ]; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The built-in server never resolves: offline, not "connecting" for ever.
settings ""
gm_start_app
gm_wait 100 label_is "ID 987 654 321 (offline) · PIN $PIN" || gm_fail "label '$(prop _GM_SHARE_LABEL)'"
gm_stop_app

"$SIGNAL_SERVER" --listen 127.0.0.1 --port 0 --viewer-attempts 100000 >"$GM_TMP/signal.out" 2>&1 &
GM_PIDS+=($!)
gm_wait 50 grep -q . "$GM_TMP/signal.out" || gm_fail "no signalling service"
SERVER=http://127.0.0.1:$(head -1 "$GM_TMP/signal.out")
settings "$SERVER"
mkfifo "$GM_TMP/hold"
exec 7<>"$GM_TMP/hold"

for round in $(seq "$ROUNDS"); do
  gm_start_app
  gm_wait 100 label_is "ID 987 654 321 · PIN $PIN" || gm_fail "round $round: label '$(prop _GM_SHARE_LABEL)'"
  VIEWERS=()
  for v in 1 2; do
    "$VIEWER" "$SERVER" "$ID" "$PIN" <"$GM_TMP/hold" >"$GM_TMP/viewer$v.out" 2>&1 &
    GM_PIDS+=($!)
    VIEWERS+=($!)
    # One after the other, so that each is counted before the next offers.
    gm_wait 150 grep -q '"t":"frame"' "$GM_TMP/viewer$v.out" ||
      gm_fail "round $round: viewer $v got no picture: $(cat "$GM_TMP/viewer$v.out")"
  done
  grep '"t":"frame"' "$GM_TMP/viewer1.out" | head -1 | grep -Eq '"w":1280[,}]' ||
    gm_fail "round $round: picture size: $(grep -m1 frame "$GM_TMP/viewer1.out")"
  gm_wait 100 label_is "ID 987 654 321 (2 watching) · PIN $PIN" ||
    gm_fail "round $round: label '$(prop _GM_SHARE_LABEL)'"
  # The program is this shell's child: wait returns the moment it exits. A watchdog
  # ends it should it hang.
  ( sleep 15 & sp=$!; trap 'kill $sp; exit 0' TERM; wait $sp; kill -KILL "$GM_APP_PID" 2>/dev/null ) &
  dog=$!
  t0=$(now_ms)
  kill -TERM "$GM_APP_PID"
  status=0
  wait "$GM_APP_PID" || status=$?
  took=$(($(now_ms) - t0))
  kill "$dog" 2>/dev/null || true
  wait "$dog" 2>/dev/null || true
  echo "round $round: the program ended $took ms after SIGTERM"
  [ "$status" -eq 0 ] || gm_fail "round $round: exit status $status after $took ms"
  [ "$took" -lt 1000 ] || gm_fail "round $round: $took ms from SIGTERM to exit"
  for p in "${VIEWERS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
done
echo "PASS: host_window"

#!/usr/bin/env bash
# Endurance run of the whole program: one host shares its fake camera (1280x720, 30 fps)
# on the LAN and over the internet (a signalling service on 127.0.0.1) while four curl
# streams and two copies of the program as internet viewers join and leave about every
# 30 s; one new PIN and one internet sharing off-and-on in the middle. Prints the host's
# resident memory, threads and descriptors, and fails on a crash, a stalled stream, memory
# growth of 5% or more after the first minute, or threads and descriptors that do not
# come back to their idle values. Not part of the test command.
#
#   tools/soak.sh [BUILD_DIR] [SECONDS]      (default build/test, 600)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/test}" && pwd)
DURATION=${2:-600}
export GLIMMORA=$build/app/glimmora FAKECAM_DIR=$build/tests/capture/fakecam-plugin
SIGNAL=$build/tools/signal/gm_signal_server
for f in "$GLIMMORA" "$SIGNAL"; do [ -x "$f" ] || { echo "soak: $f is missing" >&2; exit 1; }; done

source "$root/tests/app/window_harness.sh"
gm_start_desktop
gm_cameras "Soak Cam:/dev/soakcam0:1280x720@30/YUY2"

PIN=135790 ID=864213579 SECRET=$(printf 'a%.0s' $(seq 64))
"$SIGNAL" --listen 127.0.0.1 --port 0 >"$GM_TMP/signal.out" 2>&1 &
GM_PIDS+=($!)
gm_wait 50 grep -q . "$GM_TMP/signal.out" || gm_fail "no signalling service"
SERVER=http://127.0.0.1:$(head -1 "$GM_TMP/signal.out")

mkdir -p -m 0700 "$XDG_CONFIG_HOME/Glimmora"
printf 'version=1\ncamera_id=/dev/soakcam0\ncamera_name=Soak Cam\nwindow_x=20\nwindow_y=20\nwindow_w=642\nwindow_h=421\nshare=1\nshare_pin=%s\ninet=1\ninet_id=%s\ninet_secret=%s\ninet_server=%s\n' \
  "$PIN" "$ID" "$SECRET" "$SERVER" >"$XDG_CONFIG_HOME/Glimmora/settings.txt"
chmod 0600 "$XDG_CONFIG_HOME/Glimmora/settings.txt"
gm_start_app
HOST=$GM_APP_PID
prop() { xprop -id "$GM_WIN" "$1" 2>/dev/null | sed -n 's/^[^=]*= "\(.*\)"$/\1/p'; }
gm_wait 150 sh -c "xprop -id $GM_WIN _GM_SHARE_LABEL | grep -q 'ID 864 213 579 · PIN $PIN'" ||
  gm_fail "host not shared: '$(prop _GM_SHARE_LABEL)'"
PORT=$(ss -ltnpH | grep "pid=$HOST," | awk '{print $4}' | sed 's/.*://' | head -1)
[ -n "$PORT" ] || gm_fail "no LAN port"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$HOST/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$HOST/status"; }
fds() { ls "/proc/$HOST/fd" | wc -l; }
now() { date +%s; }

sleep 10
IDLE_THREADS=$(threads) IDLE_FDS=$(fds)
echo "soak: host $HOST idle: rss $(rss) kB, threads $IDLE_THREADS, descriptors $IDLE_FDS; LAN port $PORT, service $SERVER"

# LAN viewers: curl writing into sparse files that are truncated now and then, so the
# size tells how far each stream got without filling the disk.
declare -A LAN_PID LAN_LAST
lan_join() {
  local i=$1
  : >"$GM_TMP/lan$i"
  curl -s -o "$GM_TMP/lan$i" -w '%{http_code}\n' "http://127.0.0.1:$PORT/stream?pin=$PIN" >"$GM_TMP/lan$i.code" &
  LAN_PID[$i]=$!
  LAN_LAST[$i]=0
}
lan_leave() {
  local i=$1
  local p=${LAN_PID[$i]:-}
  [ -n "$p" ] || return 0
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  LAN_PID[$i]=""
}

# Internet viewers: copies of the program, each with its own home and session bus,
# watching the host's ID with the PIN it holds.
declare -A NET_PID NET_BUS
net_join() {
  local i=$1
  local home=$GM_TMP/viewer$i
  mkdir -p -m 0700 "$home/.config/Glimmora" "$home/run"
  printf 'version=1\ncamera_id=id:%s\nwindow_x=700\nwindow_y=%d\nwindow_w=482\nwindow_h=331\nshare=0\ninet_server=%s\nremote=%s|%s|Soak host\n' \
    "$ID" $((20 + 400 * (i - 1))) "$SERVER" "$ID" "$PIN" >"$home/.config/Glimmora/settings.txt"
  chmod 0600 "$home/.config/Glimmora/settings.txt"
  local bus
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nosyslog)
  NET_BUS[$i]=$(echo "$bus" | sed -n 2p)
  GM_PIDS+=("${NET_BUS[$i]}")
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run \
    DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p) "$GLIMMORA" >>"$GM_TMP/viewer$i.log" 2>&1 &
  NET_PID[$i]=$!
  GM_PIDS+=("${NET_PID[$i]}")
}
net_leave() {
  local i=$1
  local p=${NET_PID[$i]:-} status=0
  [ -n "$p" ] || return 0
  kill -TERM "$p" 2>/dev/null || true
  gm_wait 150 gm_ended "$p" || gm_fail "internet viewer $i did not end on SIGTERM"
  wait "$p" 2>/dev/null || status=$?
  [ "$status" -eq 0 ] || gm_fail "internet viewer $i exited with $status"
  kill "${NET_BUS[$i]}" 2>/dev/null || true
  NET_PID[$i]=""
}

context_key() {  # right click on the host's picture, then a menu key
  xdotool windowactivate --sync "$GM_WIN" >/dev/null 2>&1 || true
  gm_client_rect
  xdotool mousemove $((GM_CX + GM_CW / 2)) $((GM_CY + 36 + (GM_CH - 36) / 2)) click 3
  sleep 0.5
  xdotool key "$1"
}

START=$(now)
RSS_MIN1=""
RSS_MAX=0
STALLS=0
REFUSED=0
NEXT=0
PIN_CHANGED=0 TOGGLED=0
printf 'soak: %-6s %-9s %-8s %-12s %-5s %s\n' time rss_kB threads descriptors lan internet
while :; do
  t=$(($(now) - START))
  [ "$t" -lt "$DURATION" ] || break
  kill -0 "$HOST" 2>/dev/null || gm_fail "the host ended at $t s"
  # Every 30 s one LAN slot and, every other time, one internet slot changes state,
  # in turn, so that the numbers of viewers wander between none and all.
  if [ "$t" -ge "$NEXT" ]; then
    slot=$(((NEXT / 30) % 4 + 1))
    if [ -n "${LAN_PID[$slot]:-}" ]; then lan_leave "$slot"; else lan_join "$slot"; fi
    # A second LAN slot joins early, so that four run at once for a while.
    other=$(((slot + 1) % 4 + 1))
    if [ -z "${LAN_PID[$other]:-}" ]; then lan_join "$other"; fi
    if [ $(((NEXT / 30) % 2)) -eq 0 ]; then
      n=$(((NEXT / 60) % 2 + 1))
      if [ -n "${NET_PID[$n]:-}" ]; then net_leave "$n"; else net_join "$n"; fi
    fi
    NEXT=$((NEXT + 30))
  fi
  if [ "$PIN_CHANGED" -eq 0 ] && [ "$t" -ge $((DURATION / 2)) ]; then
    old=$PIN
    for _ in 1 2 3; do
      context_key p
      gm_wait 30 sh -c "! xprop -id $GM_WIN _GM_SHARE_LABEL | grep -q 'PIN $old\"'" && break
      xdotool key Escape
    done
    PIN=$(prop _GM_SHARE_LABEL | sed 's/.*PIN //')
    [[ $PIN =~ ^[0-9]{6}$ && $PIN != "$old" ]] || gm_fail "no new PIN: '$(prop _GM_SHARE_LABEL)'"
    echo "soak: $t s: new PIN $PIN; every viewer starts again with it"
    for i in 1 2 3 4; do if [ -n "${LAN_PID[$i]:-}" ]; then lan_leave "$i"; lan_join "$i"; fi; done
    for i in 1 2; do if [ -n "${NET_PID[$i]:-}" ]; then net_leave "$i"; net_join "$i"; fi; done
    PIN_CHANGED=1
  fi
  if [ "$TOGGLED" -eq 0 ] && [ "$t" -ge $((DURATION / 2 + 60)) ]; then
    context_key i
    gm_wait 50 sh -c "! xprop -id $GM_WIN _GM_SHARE_LABEL | grep -q 'ID 864'" || gm_fail "internet sharing did not stop"
    sleep 5
    context_key i
    gm_wait 150 sh -c "xprop -id $GM_WIN _GM_SHARE_LABEL | grep -q 'ID 864 213 579'" || gm_fail "internet sharing did not come back"
    echo "soak: $t s: internet sharing off and on again"
    TOGGLED=1
  fi
  sleep 10
  t=$(($(now) - START))
  # Every running stream moved on since the last look: nobody stalled by another.
  lan_running=0
  for i in 1 2 3 4; do
    p=${LAN_PID[$i]:-}
    [ -n "$p" ] || continue
    if ! kill -0 "$p" 2>/dev/null; then
      wait "$p" 2>/dev/null || true
      LAN_PID[$i]=""
      # A join while the server still holds the slots of streams just ended is turned
      # away with 503, as it should be: that viewer simply tries again.
      if [ "$(cat "$GM_TMP/lan$i.code")" = 503 ]; then
        REFUSED=$((REFUSED + 1))
        lan_join "$i"
      else
        echo "soak: $t s: LAN viewer $i ended by itself (HTTP $(cat "$GM_TMP/lan$i.code"))"
        STALLS=$((STALLS + 1))
      fi
      continue
    fi
    size=$(stat -c %s "$GM_TMP/lan$i")
    if [ "$size" -le "${LAN_LAST[$i]}" ]; then
      echo "soak: $t s: LAN viewer $i stalled at $size bytes"
      STALLS=$((STALLS + 1))
    fi
    LAN_LAST[$i]=$size
    truncate -s 0 "$GM_TMP/lan$i"
    lan_running=$((lan_running + 1))
  done
  net_running=0
  for i in 1 2; do
    p=${NET_PID[$i]:-}
    [ -n "$p" ] || continue
    kill -0 "$p" 2>/dev/null || gm_fail "internet viewer $i ended at $t s: $(tail -3 "$GM_TMP/viewer$i.log")"
    net_running=$((net_running + 1))
  done
  r=$(rss)
  [ "$t" -lt 60 ] || { [ -n "$RSS_MIN1" ] || RSS_MIN1=$r; }
  [ "$r" -le "$RSS_MAX" ] || RSS_MAX=$r
  printf 'soak: %-6s %-9s %-8s %-12s %-5s %s   %s\n' "$t" "$r" "$(threads)" "$(fds)" "$lan_running" "$net_running" \
    "$(prop _GM_SHARE_LABEL)"
done

for i in 1 2 3 4; do lan_leave "$i"; done
for i in 1 2; do net_leave "$i"; done
# Connection threads and peer connections wind down on their own time-outs.
gm_wait 300 sh -c "[ \$(awk '/^Threads/ {print \$2}' /proc/$HOST/status) -le $IDLE_THREADS ] && [ \$(ls /proc/$HOST/fd | wc -l) -le $IDLE_FDS ]" || true
END_THREADS=$(threads) END_FDS=$(fds)
# What is left over, by kind, so that a failed end check names what was not returned.
if [ "$END_THREADS" -gt "$IDLE_THREADS" ] || [ "$END_FDS" -gt "$IDLE_FDS" ]; then
  echo "soak: threads by name: $(cat /proc/$HOST/task/*/comm 2>/dev/null | sort | uniq -c | awk '{n=$1; $1=""; printf "%s:%s ", substr($0,2), n}')"
  echo "soak: descriptors by kind: $(for f in /proc/$HOST/fd/*; do readlink "$f"; done 2>/dev/null | sed 's/:\[[0-9]*\]$//' | sort | uniq -c | awk '{printf "%s:%s ", $2, $1}')"
fi
growth=$(awk -v a="$RSS_MIN1" -v b="$RSS_MAX" 'BEGIN { printf "%.1f", 100 * (b - a) / a }')
echo "soak: after the run: threads $END_THREADS (idle $IDLE_THREADS), descriptors $END_FDS (idle $IDLE_FDS)"
echo "soak: resident memory at 1 min $RSS_MIN1 kB, highest after it $RSS_MAX kB: growth $growth%"
echo "soak: stalled or ended streams: $STALLS; joins turned away with 503 while slots were full: $REFUSED"
gm_stop_app
fail=0
[ "$STALLS" -eq 0 ] || { echo "soak: FAIL: $STALLS stalled streams"; fail=1; }
awk -v g="$growth" 'BEGIN { exit !(g < 5) }' || { echo "soak: FAIL: memory grew $growth%"; fail=1; }
[ "$END_THREADS" -le "$IDLE_THREADS" ] || { echo "soak: FAIL: threads $END_THREADS, idle $IDLE_THREADS"; fail=1; }
[ "$END_FDS" -le "$IDLE_FDS" ] || { echo "soak: FAIL: descriptors $END_FDS, idle $IDLE_FDS"; fail=1; }
[ "$fail" -eq 0 ] && echo "soak: PASS"
exit "$fail"

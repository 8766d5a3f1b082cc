#!/usr/bin/env bash
# Starts the real program again and again and ends each run by SIGTERM at a random
# moment of a randomly chosen state: just started, showing the picture, sharing (with a
# viewer), the share menu or the context menu open, the PIN dialog open, a camera just
# unplugged or plugged in, or (as root, in a network namespace of its own) the "no
# network port is free" box open. Every run must exit by itself with status 0 within
# GM_EXIT_LIMIT_MS (2000) and leave a whole settings.txt.
#   sigterm_loop.sh [ROUNDS]   (default 200; GM_SIGTERM_SEED picks the sequence,
#                               GM_SIGTERM_STATES limits the states)
# Needs GLIMMORA (the program) and FAKECAM_DIR (folder of the fake camera plugin).
set -euo pipefail

# As root the whole loop runs in a network namespace of its own: the port box needs
# every port taken, which only a private port range can arrange without touching the
# machine's network.
if [ "$(id -u)" -eq 0 ] && [ -z "${GM_SIGTERM_NETNS:-}" ] && command -v unshare >/dev/null &&
  unshare -n true 2>/dev/null; then
  export GM_SIGTERM_NETNS=1
  exec unshare -n bash "$0" "$@"
fi
if [ -n "${GM_SIGTERM_NETNS:-}" ]; then ip link set lo up; fi

source "$(dirname "$0")/window_harness.sh"

ROUNDS=${1:-200}
LIMIT_MS=${GM_EXIT_LIMIT_MS:-2000}
seed=${GM_SIGTERM_SEED:-$$}
RANDOM=$seed
echo "seed $seed (GM_SIGTERM_SEED repeats this sequence)"
PIN=123456
CAM_SPEC="Fake Cam:/dev/fakecam0:640x360@30/YUY2"

gm_start_desktop
gm_cameras "$CAM_SPEC"
export GTK_THEME=Adwaita
settings_dir=$XDG_CONFIG_HOME/Glimmora
settings=$settings_dir/settings.txt
mkdir -p -m 0700 "$settings_dir"

states=(early idle sharing share_menu context_menu pin_dialog device_change)
port_range_saved=
if [ -n "${GM_SIGTERM_NETNS:-}" ] && command -v python3 >/dev/null; then
  states+=(port_box)
  port_range_saved=$(sysctl -n net.ipv4.ip_local_port_range)
fi
# GM_SIGTERM_STATES="a b" limits the rounds to those states.
if [ -n "${GM_SIGTERM_STATES:-}" ]; then read -r -a states <<<"$GM_SIGTERM_STATES"; fi

# Milliseconds since the epoch.
now_ms() { date +%s%3N; }
# Sleeps a random 0..$1 milliseconds.
random_sleep() { sleep "$(printf '0.%03d' $((RANDOM % ($1 + 1))))"; }

# The program's handler of SIGTERM is in place: before that the default action would
# end it, which says nothing about the program.
term_caught() {
  local mask
  mask=$(sed -n 's/^SigCgt:\t*//p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$mask" ] && (((0x$mask >> 14) & 1))
}

app_window() { xdotool search --onlyvisible --pid "$1" --name '^Glimmora$' 2>/dev/null | head -1; }
# The PIN dialog or the port box: a second visible window of the program.
second_window() {
  [ "$(xdotool search --onlyvisible --pid "$GM_APP_PID" 2>/dev/null | wc -l)" -ge 2 ]
}
listening_port() {
  ss -Htlnp 2>/dev/null | grep "pid=$GM_APP_PID," | awk '{print $4}' | sed 's/.*://' | head -1
}

# A whole settings file: key=value lines ending in a newline, with the version line
# and the fields this round's file started with.
settings_whole() {
  [ -s "$settings" ] || return 1
  [ "$(tail -c 1 "$settings" | od -An -c | tr -d ' ')" = '\n' ] || return 1
  grep -qx 'version=1' "$settings" || return 1
  ! grep -qv '^[a-z_0-9]*=' "$settings" || return 1
  grep -qx "share_pin=$PIN" "$settings" || return 1
}

write_settings() {  # the file each state starts from
  local share=$1 camera=$2
  {
    echo "version=1"
    echo "camera_id=$camera"
    echo "share=$share"
    echo "share_pin=$PIN"
    # Never the built-in signalling address: the internet camera of the PIN dialog
    # state must not reach outside this machine.
    echo "inet_server=ws://127.0.0.1:9/"
    echo "remote=123456789||Porch"
  } >"$settings"
  chmod 0600 "$settings"
}

hold_ports() {  # takes 47800 and the namespace's one free port, so nothing can listen
  sysctl -qw net.ipv4.ip_local_port_range="47801 47801"
  python3 -c '
import socket, sys, time
held = []
for p in (47800, 47801):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", p)); s.listen(1); held.append(s)
print("held", flush=True)
time.sleep(3600)' >"$GM_TMP/ports.out" 2>&1 &
  PORTS_PID=$!
  GM_PIDS+=("$PORTS_PID")
  gm_wait 50 grep -q held "$GM_TMP/ports.out" || gm_fail "could not take the ports: $(cat "$GM_TMP/ports.out"; ss -tanp)"
}
release_ports() {
  kill "$PORTS_PID" 2>/dev/null || true
  wait "$PORTS_PID" 2>/dev/null || true
  gm_forget_pid "$PORTS_PID"
  sysctl -qw net.ipv4.ip_local_port_range="$port_range_saved"
}

declare -A seen=() slowest=()
worst_ms=0
for ((round = 1; round <= ROUNDS; round++)); do
  state=${states[RANDOM % ${#states[@]}]}
  case $state in
    sharing | port_box) write_settings 1 /dev/fakecam0 ;;
    share_menu) write_settings $((RANDOM % 2)) /dev/fakecam0 ;;
    pin_dialog) write_settings 0 id:123456789 ;;
    *) write_settings 0 /dev/fakecam0 ;;
  esac
  : >"$GM_FAKECAM_CONTROL"
  [ "$state" = port_box ] && hold_ports
  : >"$GM_TMP/app.log"

  "$GLIMMORA" >>"$GM_TMP/app.log" 2>&1 &
  GM_APP_PID=$!
  GM_PIDS+=("$GM_APP_PID")
  gm_wait 100 term_caught "$GM_APP_PID" || gm_fail "round $round: no SIGTERM handler"

  if [ "$state" = early ]; then
    random_sleep 800
  else
    gm_wait 150 sh -c "xdotool search --onlyvisible --pid $GM_APP_PID --name '^Glimmora\$' | grep -q ." ||
      gm_fail "round $round ($state): no window"
    GM_WIN=$(app_window "$GM_APP_PID")
    case $state in
      idle) random_sleep 500 ;;
      sharing)
        gm_wait 100 sh -c "ss -Htlnp | grep -q 'pid=$GM_APP_PID,'" || gm_fail "round $round: not sharing"
        port=$(listening_port)
        # A viewer on the stream, cut off by the program's end.
        (exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GET /stream?pin=%s HTTP/1.1\r\n\r\n' "$PIN" >&3 &&
          exec timeout 5 cat <&3 >/dev/null) 2>/dev/null &
        VIEWER_PID=$!
        GM_PIDS+=("$VIEWER_PID")
        random_sleep 500
        ;;
      share_menu)
        sleep 0.3
        xprop -id "$GM_WIN" -remove _GM_SHARE_MENU 2>/dev/null || true
        gm_click_client "$GM_WIN" 392 18
        gm_wait 30 sh -c "xprop -id $GM_WIN _GM_SHARE_MENU | grep -q '='" ||
          gm_fail "round $round: the share menu did not open"
        random_sleep 300
        ;;
      context_menu)
        gm_client_rect
        gm_click $((GM_CX + GM_CW / 2)) $((GM_CY + GM_CH / 2)) 3
        random_sleep 500
        ;;
      pin_dialog)
        gm_client_rect
        sleep 0.3
        # "Enter PIN..." sits 8 pixels below the middle of the video area.
        gm_click_client "$GM_WIN" $((GM_CW / 2)) $((36 + (GM_CH - 36) / 2 + 8 + 15))
        gm_wait 30 second_window || gm_fail "round $round: the PIN dialog did not open"
        random_sleep 300
        ;;
      device_change)
        gm_camera_control remove /dev/fakecam0
        random_sleep 600
        gm_camera_control add "$CAM_SPEC"
        random_sleep 600
        ;;
      port_box)
        gm_wait 50 second_window || gm_fail "round $round: no port box"
        random_sleep 300
        ;;
    esac
  fi

  start=$(now_ms)
  kill -TERM "$GM_APP_PID"
  # Now and then a second signal soon after the first.
  if ((RANDOM % 4 == 0)); then
    random_sleep 100
    kill -TERM "$GM_APP_PID" 2>/dev/null || true
  fi
  while ! gm_ended "$GM_APP_PID" && (($(now_ms) - start < LIMIT_MS)); do sleep 0.02; done
  took=$(($(now_ms) - start))
  if ! gm_ended "$GM_APP_PID"; then
    if command -v gdb >/dev/null; then
      gdb -batch -p "$GM_APP_PID" -ex 'thread apply all bt' 2>&1 | grep -E '^(#|Thread)' >&2 || true
    fi
    gm_fail "round $round ($state): still running ${LIMIT_MS} ms after SIGTERM"
  fi
  status=0
  wait "$GM_APP_PID" || status=$?
  gm_forget_pid "$GM_APP_PID"
  if [ -n "${VIEWER_PID:-}" ]; then
    # Its stream ended with the program; never signalled, since its PID may be free.
    wait "$VIEWER_PID" 2>/dev/null || true
    gm_forget_pid "$VIEWER_PID"
    VIEWER_PID=
  fi
  [ "$state" = port_box ] && release_ports
  [ "$status" -eq 0 ] || gm_fail "round $round ($state): exit status $status"
  settings_whole || {
    sed 's/^/  settings: /' "$settings" >&2 || true
    gm_fail "round $round ($state): settings.txt is not whole"
  }
  ((took > worst_ms)) && worst_ms=$took
  seen[$state]=$((${seen[$state]:-0} + 1))
  ((took > ${slowest[$state]:-0})) && slowest[$state]=$took
done

summary=
for s in "${!seen[@]}"; do summary+=" $s=${seen[$s]} (slowest ${slowest[$s]} ms)"; done
echo "$ROUNDS rounds, every one exited 0 with settings.txt whole; slowest exit ${worst_ms} ms;$summary"

# Shell helpers for tests of the real program under Xvfb and openbox with the fake
# camera. Every process started here is recorded and ended by its PID.
# Needs: GLIMMORA (the program), FAKECAM_DIR (folder of the fake camera plugin).
# The program announces itself by mDNS: it runs in a network namespace of its own.
source "$(dirname "${BASH_SOURCE[0]}")/../support/private_net.sh"

set -euo pipefail

GM_PIDS=()
GM_TMP=$(mktemp -d /tmp/gm-window-test.XXXXXX)

gm_cleanup() {
  local pid
  for ((i = ${#GM_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${GM_PIDS[i]}
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${GM_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$GM_TMP"
}
trap gm_cleanup EXIT
# A test ended by ctest's time-out still ends what it started.
trap 'exit 143' TERM INT HUP

# A PID that has been waited for is free for the system to reuse: it must not be in the
# cleanup's list any more, or the cleanup could end some other process.
gm_forget_pid() {
  local kept=() pid
  for pid in "${GM_PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  GM_PIDS=("${kept[@]}")
}

gm_fail() {
  echo "FAIL: $*" >&2
  [ -f "$GM_TMP/app.log" ] && sed 's/^/  app: /' "$GM_TMP/app.log" >&2
  exit 1
}

# Waits for the command in the remaining arguments: up to $1 tenths of a second on a quiet
# machine, times GM_WAIT_SCALE (3) to spare patience for sanitizers and loaded machines.
# A wait that is met returns at once, so the scale costs nothing when all is well.
gm_wait() {
  local n=$(($1 * ${GM_WAIT_SCALE:-3}))
  shift
  for _ in $(seq "$n"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A display, a window manager and a session bus of this test's own; its own HOME.
gm_start_desktop() {
  export HOME=$GM_TMP/home XDG_CONFIG_HOME=$GM_TMP/home/.config XDG_CACHE_HOME=$GM_TMP/cache
  export XDG_RUNTIME_DIR=$GM_TMP/run NO_AT_BRIDGE=1 GTK_A11Y=none
  mkdir -p "$HOME" "$XDG_CACHE_HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  # The font cache of this fresh HOME is built here, not inside the program under test.
  fc-list >/dev/null 2>&1 || true

  # Xvfb picks a free display number and writes it to fd 3. No auto-repeat: on a loaded
  # machine xdotool's release may come late, and a repeated Ctrl+T toggles twice. No reset:
  # a client that connects while the server resets after its last client left can wait
  # for its connection reply for ever.
  Xvfb -displayfd 3 -screen 0 ${GM_SCREEN:-1280x1024}x24 -nolisten tcp -r -noreset 3>"$GM_TMP/display" >/dev/null 2>&1 &
  GM_PIDS+=($!)
  gm_wait 100 test -s "$GM_TMP/display" || gm_fail "Xvfb did not start"
  export DISPLAY=:$(head -1 "$GM_TMP/display")

  local bus
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nosyslog)
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
  GM_PIDS+=("$(echo "$bus" | sed -n 2p)")

  openbox --sm-disable >/dev/null 2>&1 &
  GM_PIDS+=($!)
  gm_wait 100 xprop -root _NET_SUPPORTING_WM_CHECK || gm_fail "openbox did not start"
  gm_wait 50 sh -c 'timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || true
}

# coturn on 127.0.0.1 with user gmtest and password $1, through the shared script, which
# reports the port once turnserver listens: GM_TURN_PORT; its files in $GM_TMP/turn.
gm_start_turn() {
  mkdir -p "$GM_TMP/turn"
  bash "$(dirname "${BASH_SOURCE[0]}")/../support/turnserver.sh" gmtest "$1" "$GM_TMP/turn" \
    >"$GM_TMP/turn/port" 2>"$GM_TMP/turn/script.log" &
  GM_PIDS+=($!)
  # The script gives up by itself after 10 s times the scale; this only outlasts it.
  gm_wait 120 test -s "$GM_TMP/turn/port" || gm_fail "coturn did not start: $(cat "$GM_TMP/turn/script.log")"
  GM_TURN_PORT=$(head -1 "$GM_TMP/turn/port")
}

# Fake cameras as GM_FAKECAM_DEVICES takes them; plug and unplug through the control file.
gm_cameras() {
  export GST_PLUGIN_PATH=$FAKECAM_DIR GST_REGISTRY=$GM_TMP/gst-registry.bin
  export GM_FAKECAM_DEVICES=$1 GM_FAKECAM_CONTROL=$GM_TMP/camera-control
  : >"$GM_FAKECAM_CONTROL"
  # Build the plugin registry once up front, so the program only reads it.
  gst-inspect-1.0 gmfakecam >/dev/null 2>&1 || true
}
gm_camera_control() { echo "$*" >>"$GM_FAKECAM_CONTROL"; }

gm_visible_window() { xdotool search --onlyvisible --name '^Glimmora$' 2>/dev/null | head -1; }

# Starts the program and waits for its window; GM_APP_PID and GM_WIN are set.
gm_start_app() {
  "$GLIMMORA" >>"$GM_TMP/app.log" 2>&1 &
  GM_APP_PID=$!
  GM_PIDS+=("$GM_APP_PID")
  gm_wait 150 sh -c "xdotool search --onlyvisible --name '^Glimmora\$' | grep -q ." ||
    gm_fail "no window"
  GM_WIN=$(gm_visible_window)
  sleep 0.5  # the first placement settles once the frame is known
}

# 0 once the process has exited (gone, or a zombie waiting to be reaped).
gm_ended() {
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [ -z "$st" ] || [ "${st#Z}" != "$st" ]
}

# Ends the program by SIGTERM and checks that it exited by itself with status 0.
gm_stop_app() {
  kill -TERM "$GM_APP_PID"
  gm_wait 150 gm_ended "$GM_APP_PID" || {
    if command -v gdb >/dev/null; then
      gdb -batch -p "$GM_APP_PID" -ex 'thread apply all bt' 2>&1 | grep -E '^(#|Thread)' >&2 || true
    fi
    gm_fail "the program did not end within 15 s of SIGTERM"
  }
  local status=0
  wait "$GM_APP_PID" || status=$?
  gm_forget_pid "$GM_APP_PID"
  [ "$status" -eq 0 ] || gm_fail "the program exited with $status"
}

# Commands against a display. GM_ON is empty for this shell's own; a test that drives two
# copies sets it, local to one call, to the prefix that reaches one of them (an env with
# that copy's DISPLAY, a netns exec) and calls through gm_run.
GM_ON=()
gm_x() { "${GM_ON[@]}" "$@"; }
# A harness or test function as it is, any other command through GM_ON.
gm_run() {
  if declare -F "$1" >/dev/null; then "$@"; else gm_x "$@"; fi
}

# A text property of a window, its "\n" escapes made line breaks again.
gm_prop() {
  gm_x xprop -id "$1" "$2" 2>/dev/null | sed -n 's/^[^=]*= "\(.*\)"$/\1/p' | sed 's/\\n/\n/g'
}

# Client rectangle in root coordinates of window $1 (GM_WIN when none): GM_CX GM_CY GM_CW GM_CH.
gm_client_rect() {
  local info
  info=$(gm_x xwininfo -id "${1:-$GM_WIN}")
  GM_CX=$(echo "$info" | sed -n 's/.*Absolute upper-left X: *//p')
  GM_CY=$(echo "$info" | sed -n 's/.*Absolute upper-left Y: *//p')
  GM_CW=$(echo "$info" | sed -n 's/.*Width: *//p')
  GM_CH=$(echo "$info" | sed -n 's/.*Height: *//p')
}

gm_activate() { gm_x timeout 10 xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true; }

# Clicks at root point X Y; what follows X Y goes to xdotool's click (button 1 when none).
# The pointer goes a few pixels away first, in the same call: a synced move onto the
# point where the pointer already stands waits for a motion that never comes (15 s).
gm_click() {
  local x=$1 y=$2
  shift 2
  [ $# -gt 0 ] || set -- 1
  gm_x xdotool mousemove $((x > 3 ? x - 3 : x + 3)) $((y > 3 ? y - 3 : y + 3)) mousemove --sync "$x" "$y" click "$@"
}

# Activates window $1 and clicks at its client point DX DY; the rest as for gm_click.
gm_click_client() {
  local w=$1 dx=$2 dy=$3
  shift 3
  gm_client_rect "$w"
  gm_activate "$w"
  gm_click $((GM_CX + dx)) $((GM_CY + dy)) "$@"
}

# Keys or text to the focused field of window $1, once it is active: gm_keys WIN xdotool-args...
gm_keys() {
  gm_activate "$1"
  sleep 0.1
  shift
  gm_x xdotool "$@"
  sleep 0.2
}

# The visible window titled exactly $1, if any.
gm_dialog() { gm_x xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
gm_dialog_shown() { [ -n "$(gm_dialog "$1")" ]; }
gm_dialog_gone() { [ -z "$(gm_dialog "$1")" ]; }

# "Connect by ID..." is the last entry of the camera list at the left of window $1's bar.
# A slow popup may miss the keys; the list then stays as it was and the choice is made
# again.
gm_open_connect_by_id() {
  local _
  for _ in 1 2 3; do
    gm_click_client "$1" 40 18
    sleep 0.7
    gm_x xdotool key End
    sleep 0.3
    gm_x xdotool key Return
    gm_wait 30 gm_dialog_shown "Connect by ID" && return 0
    gm_x xdotool key Escape
  done
  return 1
}

# Mean colour "R G B" (0 to 255) of the middle quarter of window $2's video area, below
# its 36-pixel bar, in $1, a shot of the root window.
gm_video_middle_rgb() {
  gm_client_rect "$2"
  convert "$1" -crop "$((GM_CW / 2))x$(((GM_CH - 36) / 2))+$((GM_CX + GM_CW / 4))+$((GM_CY + 36 + (GM_CH - 36) / 4))" \
    +repage -scale '1x1!' -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info: 2>/dev/null
}

# Frame extents: GM_FL GM_FR GM_FT GM_FB.
gm_frame_extents() {
  local e
  e=$(xprop -id "$GM_WIN" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
  read -r GM_FL GM_FR GM_FT GM_FB <<<"$e"
}

gm_screenshot() { import -window root "$GM_TMP/$1.png"; }

# Bounding box "WxH+X+Y" of the pixels brighter than $3 percent inside a region of a shot,
# relative to the region; "0x0+..." when there is none.
gm_bright_box() {
  convert "$GM_TMP/$1.png" -crop "$2" +repage -colorspace Gray -threshold "$3%" \
    -format '%@' info: 2>/dev/null
}

# Mean brightness 0..1 of a region of a shot.
gm_mean() {
  convert "$GM_TMP/$1.png" -crop "$2" +repage -colorspace Gray -format '%[fx:mean]' info:
}

gm_setting() { sed -n "s/^$1=//p" "$XDG_CONFIG_HOME/Glimmora/settings.txt" 2>/dev/null; }

#!/usr/bin/env bash
# Two copies of the real program, each with its own HOME, runtime folder, display and
# session bus, and the signalling service and coturn, all on 127.0.0.1: the viewer
# connects by ID and PIN through its dialog and paints the host's picture (told by the
# fake camera's colour), keeps the camera with the host's share name, and turns every
# refusal into its state: the host gone and back, an ID nobody shares, too many
# viewers, a wrong PIN, the lock after five, and the relay. When and how often the window
# tries again is left to the window core's tests, which run its timers: here each new
# attempt is made by hand.
# Needs GLIMMORA, FAKECAM_DIR, SIGNAL (gm_signal_server) and CLIENT (inet_view_client).
source "$(dirname "$0")/window_harness.sh"
root=$GM_TMP
if [ -n "${ASAN_OPTIONS:-}" ]; then export ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=0; fi

fail() {
  echo "FAIL: $*" >&2
  # GM_TEST_SHOTS=folder keeps a picture of both screens for a look afterwards.
  if [ -n "${GM_TEST_SHOTS:-}" ]; then
    mkdir -p "$GM_TEST_SHOTS"
    for c in host viewer; do on "$c" import -window root "$GM_TEST_SHOTS/$c.png" 2>/dev/null || true; done
  fi
  for f in "$root"/*.log; do [ -s "$f" ] && sed "s|^|  $(basename "$f" .log): |" "$f" | tail -40 >&2; done
  for c in host viewer; do
    [ -f "$root/$c/home/.config/Glimmora/settings.txt" ] &&
      sed "s|^|  $c settings: |" "$root/$c/home/.config/Glimmora/settings.txt" >&2
  done
  exit 1
}

ID=314159265 GID="314 159 265" PIN=246810 WRONG=135790
SECRET=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
hn=$(hostname)
hn=${hn%%.*}
NAME="${hn:-PC} - Fake Cam"   # the host's share name: computer and camera
BG=0xff20c040                 # the host camera's background: green

# --- the services -----------------------------------------------------------------------
gm_start_turn gmsecret
ICE='[{"urls":"stun:127.0.0.1:'$GM_TURN_PORT'"},{"urls":"turn:127.0.0.1:'$GM_TURN_PORT'","username":"gmtest","credential":"gmsecret"}]'
# Locks last their minutes times the scale: 12 s here.
"$SIGNAL" --listen 127.0.0.1 --port 0 --ice "$ICE" --time-scale 0.02 >"$root/signal.out" 2>"$root/signal.log" &
GM_PIDS+=($!)
gm_wait 100 test -s "$root/signal.out" || fail "the signalling service did not start"
SERVER=http://127.0.0.1:$(head -1 "$root/signal.out")

# --- two desktops ----------------------------------------------------------------------
# Each copy's environment, kept as an array and handed to everything run "on" it.
desktop() {
  GM_TMP=$root/$1
  mkdir -p "$GM_TMP"
  gm_start_desktop
  local -n e=ENV_$1
  e=(HOME="$HOME" XDG_CONFIG_HOME="$XDG_CONFIG_HOME" XDG_CACHE_HOME="$XDG_CACHE_HOME"
    XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"
    GDK_BACKEND=x11 GTK_THEME=Adwaita GST_PLUGIN_PATH="$FAKECAM_DIR" GST_REGISTRY="$GM_TMP/gst.bin"
    GM_FAKECAM_CONTROL="$GM_TMP/camera-control")
  : >"$GM_TMP/camera-control"
  mkdir -p -m 0700 "$XDG_CONFIG_HOME/Glimmora"
  GM_TMP=$root
}
on() {  # on COPY CMD...: a command or a harness function against that copy's desktop
  local -n e=ENV_$1
  shift
  local -a GM_ON=(env "${e[@]}")
  gm_run "$@"
}
ENV_host=() ENV_viewer=()
desktop host
desktop viewer
ENV_host+=("GM_FAKECAM_DEVICES=Fake Cam:/dev/fakecam0:640x480@30/YUY2:bg=$BG")
ENV_viewer+=("GM_FAKECAM_DEVICES=")
unset DISPLAY DBUS_SESSION_BUS_ADDRESS

settings_of() { echo "$root/$1/home/.config/Glimmora/settings.txt"; }
cat >"$(settings_of host)" <<EOF
version=1
camera_id=/dev/fakecam0
camera_name=Fake Cam
share=1
share_pin=$PIN
inet=1
inet_id=$ID
inet_secret=$SECRET
inet_server=$SERVER
window_x=0
window_y=0
window_w=1002
window_h=600
EOF
printf 'version=1\ninet_server=%s\n' "$SERVER" >"$(settings_of viewer)"
chmod 0600 "$(settings_of host)" "$(settings_of viewer)"

# start_copy NAME [VAR=value...]: the program on that copy's desktop; PID_NAME, WIN_NAME.
start_copy() {
  local c=$1
  shift
  local -n e=ENV_$c
  # exec: the PID recorded is the program's own, so a signal reaches it.
  (exec env "${e[@]}" "$@" "$GLIMMORA") >>"$root/$c.log" 2>&1 &
  local pid=$!
  GM_PIDS+=("$pid")
  printf -v "PID_$c" %s "$pid"
  local w=""
  for _ in $(seq $((150 * ${GM_WAIT_SCALE:-3}))); do
    w=$(on "$c" xdotool search --onlyvisible --name '^Glimmora' 2>/dev/null | head -1 || true)
    [ -n "$w" ] && break
    sleep 0.1
  done
  [ -n "$w" ] || fail "no window of the $c copy"
  printf -v "WIN_$c" %s "$w"
  sleep 0.5
}
stop_copy() {
  local -n p=PID_$1
  kill -TERM "$p" 2>/dev/null || true
  gm_wait 150 gm_ended "$p" || fail "the $1 copy did not end after SIGTERM"
  wait "$p" 2>/dev/null || true
}

prop() {  # prop COPY NAME: a text property of that copy's main window
  local -n w=WIN_$1
  on "$1" gm_prop "$w" "$2"
}
title_of() { prop "$1" _NET_WM_NAME; }
text_is() { [ "$(prop viewer _GM_VIDEO_TEXT)" = "$1" ]; }
setting_of() { sed -n "s/^$2=//p" "$(settings_of "$1")"; }

# The video area of the viewer shows the host's green picture.
shows_host_picture() {
  text_is "" || return 1
  local rgb
  on viewer import -window root "$root/viewer.png" 2>/dev/null || return 1
  rgb=$(on viewer gm_video_middle_rgb "$root/viewer.png" "$WIN_viewer") || return 1
  read -r r g b <<<"$rgb"
  [ "$g" -gt 140 ] && [ "$r" -lt 110 ] && [ "$b" -lt 130 ]
}

dialog() { on viewer gm_dialog "$1"; }
shown() { [ -n "$(dialog "$1")" ]; }
gone() { [ -z "$(dialog "$1")" ]; }
keys() { on viewer gm_keys "$@"; }  # keys WINDOW ARGS...: xdotool to its focused field

connect_by_id() {  # connect_by_id ID PIN
  on viewer gm_open_connect_by_id "$WIN_viewer" || fail "no Connect-by-ID dialog"
  local d
  for _ in 1 2 3; do
    d=$(dialog "Connect by ID")
    [ -n "$d" ] || return 0
    keys "$d" key ctrl+a BackSpace
    keys "$d" type --delay 20 "$1"
    keys "$d" key Tab
    keys "$d" key ctrl+a BackSpace
    keys "$d" type --delay 20 "$2"
    keys "$d" key Return
    gm_wait 20 gone "Connect by ID" && return 0
    # Start again from the ID field.
    keys "$d" key shift+Tab
  done
  fail "the Connect-by-ID dialog did not close for $1 / $2"
}
pin_dialog_text() {
  local d
  d=$(dialog "Enter the PIN")
  [ -n "$d" ] && on viewer gm_prop "$d" _GM_DIALOG_TEXT
}
# Closed, or already replaced by the next one: a refusal can reopen it within a blink.
dialog_left() { [ "$(dialog "$1")" != "$2" ]; }
answer_pin() {  # answer_pin PIN: in the PIN dialog that is open
  local d
  # A dialog that has only just opened may not take keys yet: type again until it goes.
  for _ in 1 2 3; do
    d=$(dialog "Enter the PIN")
    [ -n "$d" ] || return 0
    keys "$d" key ctrl+a BackSpace
    keys "$d" type --delay 20 "$1"
    keys "$d" key Return
    gm_wait 20 dialog_left "Enter the PIN" "$d" && return 0
  done
  fail "the PIN dialog did not close; it says '$(pin_dialog_text)', the window '$(prop viewer _GM_VIDEO_TEXT)'"
}

host_online() { [ "$(prop host _GM_SHARE_LABEL)" = "ID $GID · PIN $PIN" ]; }
start_host() {
  start_copy host
  gm_wait 150 host_online || fail "host label '$(prop host _GM_SHARE_LABEL)'"
}

start_host
start_copy viewer
LABEL="$NAME ($GID)"

# --- by ID and PIN: the host's picture, its name kept ---------------------------------------
connect_by_id "$GID" "$PIN"
gm_wait 200 shows_host_picture || fail "no host picture; text '$(prop viewer _GM_VIDEO_TEXT)'"
[ "$(title_of viewer)" = "Glimmora" ] || fail "title '$(title_of viewer)'"
gm_wait 50 grep -qxF "remote=$ID|$PIN|$NAME" "$(settings_of viewer)" ||
  fail "the camera was not saved with the host's name"
[ "$(setting_of viewer camera_id)" = "id:$ID" ] || fail "camera_id $(setting_of viewer camera_id)"
echo "ok: picture by ID and PIN"

# --- the host goes away and comes back -------------------------------------------------------
# Only a peer that goes silent tells the viewer the host died. Once the host is back, the
# same camera is chosen again.
kill -KILL "$PID_host"
wait "$PID_host" 2>/dev/null || true
gm_forget_pid "$PID_host"
gm_wait 600 text_is "Waiting for $LABEL…" || fail "after the host died: '$(prop viewer _GM_VIDEO_TEXT)'"
start_host
connect_by_id "$GID" "$PIN"
gm_wait 300 shows_host_picture || fail "no picture after the host came back: '$(prop viewer _GM_VIDEO_TEXT)'"
echo "ok: ended, and the camera plays again"

# --- an ID nobody shares ---------------------------------------------------------------------
connect_by_id "271 828 182" "$PIN"
gm_wait 100 text_is "271 828 182 isn't sharing right now. Waiting…" ||
  fail "unknown ID: '$(prop viewer _GM_VIDEO_TEXT)'"
echo "ok: not sharing"

# --- a third viewer --------------------------------------------------------------------------
for c in a b; do
  "$CLIENT" "$SERVER" "$ID" "$PIN" >"$root/client-$c.out" 2>"$root/client-$c.log" &
  GM_PIDS+=($!)
  printf -v "CLIENT_$c" %s "$!"
  gm_wait 200 grep -qx "status 1" "$root/client-$c.out" || fail "scripted viewer $c: $(cat "$root/client-$c.out")"
done
connect_by_id "$GID" "$PIN"
gm_wait 100 text_is "$LABEL has too many viewers. Retrying…" ||
  fail "third viewer: '$(prop viewer _GM_VIDEO_TEXT)'"
kill -TERM "$CLIENT_a"
wait "$CLIENT_a" 2>/dev/null || true
gm_forget_pid "$CLIENT_a"
connect_by_id "$GID" "$PIN"
gm_wait 300 shows_host_picture || fail "no picture once a viewer left: '$(prop viewer _GM_VIDEO_TEXT)'"
kill -TERM "$CLIENT_b"
echo "ok: too many viewers, then a free place"

# --- through the relay -----------------------------------------------------------------------
stop_copy viewer
start_copy viewer GM_INET_RELAY_ONLY=1
gm_wait 300 shows_host_picture || fail "no picture through the relay: '$(prop viewer _GM_VIDEO_TEXT)'"
relay_title() { [ "$(title_of viewer)" = "Glimmora — via relay" ]; }
gm_wait 50 relay_title || fail "relay title '$(title_of viewer)'"
# The host's share menu counts it. Its window is wide enough for the camera list to take
# its full 220 pixels beside the longest label, so the share button sits at x 378..406.
menu_counts_relay() { prop host _GM_SHARE_MENU | grep -q "1 watching (0 direct, 1 via relay)"; }
on host gm_click_client "$WIN_host" 392 18
gm_wait 50 menu_counts_relay || fail "host share menu '$(prop host _GM_SHARE_MENU)'"
on host xdotool key Escape
stop_copy viewer
start_copy viewer
gm_wait 300 shows_host_picture || fail "no picture after the viewer's restart"
[ "$(title_of viewer)" = "Glimmora" ] || fail "direct title '$(title_of viewer)'"
echo "ok: via relay"

# --- a wrong PIN, then five -------------------------------------------------------------------
connect_by_id "$GID" "$WRONG"
gm_wait 100 shown "Enter the PIN" || fail "no PIN dialog after a wrong PIN: '$(prop viewer _GM_VIDEO_TEXT)'"
wrong_pin_prompt() { [ "$(pin_dialog_text)" = "Wrong PIN. Type the 6-digit PIN shown on the bar of $LABEL." ]; }
gm_wait 30 wrong_pin_prompt || fail "PIN dialog says '$(pin_dialog_text)'"
text_is "$LABEL needs a PIN." || fail "state '$(prop viewer _GM_VIDEO_TEXT)'"
gm_wait 30 grep -qxF "remote=$ID||$NAME" "$(settings_of viewer)" || fail "the refused PIN was kept"
answer_pin "$PIN"
gm_wait 300 shows_host_picture || fail "no picture with the PIN typed again"
echo "ok: wrong PIN asks again"

# Four more wrong PINs make five: the host asks the service to lock its ID.
connect_by_id "$GID" "$WRONG"
for i in 1 2 3; do
  gm_wait 100 shown "Enter the PIN" || fail "no PIN dialog after wrong PIN $i"
  answer_pin "$WRONG"
done
gm_wait 100 shown "Enter the PIN" || fail "no PIN dialog after the fifth wrong PIN"
# The host counts a failure when the viewer's session ends, and asks for the lock then;
# a scripted viewer holding a wrong PIN is refused with "locked" once it stands.
locked_for_scripted() {
  "$CLIENT" "$SERVER" "$ID" "$WRONG" >"$root/client-lock.out" 2>"$root/client-lock.log" &
  local c=$!
  GM_PIDS+=("$c")
  gm_wait 200 grep -q "^status [2-6]$" "$root/client-lock.out"
  kill -TERM "$c" 2>/dev/null || true
  wait "$c" 2>/dev/null || true
  gm_forget_pid "$c"
  grep -qx "status 3" "$root/client-lock.out"
}
for _ in 1 2 3 4 5; do locked_for_scripted && break; done
grep -qx "status 3" "$root/client-lock.out" || fail "the service did not lock $ID: $(cat "$root/client-lock.out")"
answer_pin "$PIN"
# The retry a minute later is left to the window core's tests, which run its timers.
gm_wait 100 text_is "Too many tries for $LABEL. Trying again in a minute…" ||
  fail "after five wrong PINs: '$(prop viewer _GM_VIDEO_TEXT)'"
echo "ok: locked out"

stop_copy viewer
stop_copy host
echo "PASS: inet_view_e2e"

#!/usr/bin/env bash
# The real program's PIN and Connect-by-ID dialogs on a display of its own: a saved
# internet camera without a PIN waits for one, "Enter PIN..." opens the PIN dialog,
# "Connect by ID..." in the camera list opens the other; bad input keeps each open,
# good input closes it and reaches settings.txt.
# Needs GLIMMORA (the program). No camera is configured.
source "$(dirname "$0")/window_harness.sh"
work=$GM_TMP

fail() {
  echo "FAIL: $*" >&2
  [ -s "$work/app.log" ] && sed 's/^/  app: /' "$work/app.log" >&2
  [ -f "$settings" ] && sed 's/^/  settings: /' "$settings" >&2
  exit 1
}

gm_start_desktop
export GDK_BACKEND=x11 GTK_THEME=Adwaita GST_REGISTRY=$work/gst-registry.bin
mkdir -p "$XDG_CONFIG_HOME/Glimmora"
settings=$XDG_CONFIG_HOME/Glimmora/settings.txt
cat >"$settings" <<'EOF'
version=1
camera_id=id:123456789
camera_name=Porch (123 456 789)
remote=123456789||Porch
EOF

gm_start_app
main=$GM_WIN
# From here each step checks its own outcome and says what failed.
set +e

dialog() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
gone() { [ -z "$(dialog "$1")" ]; }
shown() { [ -n "$(dialog "$1")" ]; }
keys() {  # keys WINDOW KEYS...: to the focused field of an active window
  timeout 10 xdotool windowactivate --sync "$1" >/dev/null 2>&1
  sleep 0.1
  shift
  xdotool "$@"
  sleep 0.2
}
setting() { sed -n "s/^$1=//p" "$settings"; }

# A client point of the main window, by xdotool in root coordinates.
click_client() {
  local info x y
  info=$(xwininfo -id "$main")
  x=$(echo "$info" | sed -n 's/.*Absolute upper-left X: *//p')
  y=$(echo "$info" | sed -n 's/.*Absolute upper-left Y: *//p')
  timeout 10 xdotool windowactivate --sync "$main" >/dev/null 2>&1
  xdotool mousemove --sync $((x + $1)) $((y + $2)) click 1
}

# The saved camera has no PIN: the window waits for one and does not ask by itself.
sleep 1
gone "Enter the PIN" || fail "the PIN dialog opened without being asked for"

# "Enter PIN..." sits centred 8 pixels below the middle of the video area (bar 36 high).
info=$(xwininfo -id "$main")
cw=$(echo "$info" | sed -n 's/.*Width: *//p')
ch=$(echo "$info" | sed -n 's/.*Height: *//p')
click_client $((cw / 2)) $((36 + (ch - 36) / 2 + 8 + 15))
gm_wait 50 shown "Enter the PIN" || fail "no PIN dialog after Enter PIN"
pin=$(dialog "Enter the PIN")

keys "$pin" type --delay 50 "12345"
keys "$pin" key Return
sleep 0.5
[ -n "$(dialog "Enter the PIN")" ] || fail "a five-digit PIN closed the dialog"
keys "$pin" type --delay 50 "6"
keys "$pin" key Return
gm_wait 50 gone "Enter the PIN" || fail "a good PIN did not close the dialog"
gm_wait 30 sh -c "grep -qx 'remote=123456789|123456|Porch' '$settings'" ||
  fail "the typed PIN was not saved with the camera"

# "Connect by ID..." is the last entry of the camera list. A slow popup may miss the
# keys; the list then stays as it was and the choice is made again.
choose_connect_by_id() {
  local attempt
  for attempt in 1 2 3; do
    click_client 40 18
    sleep 0.7
    xdotool key End
    sleep 0.3
    xdotool key Return
    gm_wait 30 shown "Connect by ID" && return 0
    xdotool key Escape
  done
  return 1
}
choose_connect_by_id || fail "no Connect-by-ID dialog from the camera list"
con=$(dialog "Connect by ID")

# An ID starting with 0 is refused and keeps the focus on the ID field.
keys "$con" type --delay 30 "012 345 678"
keys "$con" key Tab
keys "$con" type --delay 30 "654321"
keys "$con" key Return
sleep 0.5
[ -n "$(dialog "Connect by ID")" ] || fail "a bad ID closed the dialog"
keys "$con" key ctrl+a
keys "$con" type --delay 30 "987-654-321"
keys "$con" key Return
gm_wait 50 gone "Connect by ID" || fail "a good ID and PIN did not close the dialog"

gm_wait 30 sh -c "grep -qx 'remote=987654321|654321|' '$settings'" || fail "the new camera was not saved"
[ "$(setting camera_id)" = "id:987654321" ] || fail "camera_id is $(setting camera_id)"
[ "$(grep -c '^remote=' "$settings")" -eq 2 ] || fail "the older camera was lost"
[ "$(grep '^remote=' "$settings" | head -1)" = "remote=987654321|654321|" ] ||
  fail "the new camera is not first"
# A terminating signal while a dialog is open still ends the program cleanly.
app=$GM_APP_PID
kill -0 "$app" 2>/dev/null || fail "the program is not running"
choose_connect_by_id || fail "no second Connect-by-ID dialog"
kill -TERM "$app"
gm_wait 100 gm_ended "$app" || fail "the program kept running behind its dialog"
echo "PASS"

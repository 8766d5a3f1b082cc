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

dialog() { gm_dialog "$1"; }
shown() { gm_dialog_shown "$1"; }
gone() { gm_dialog_gone "$1"; }
keys() { gm_keys "$@"; }
setting() { sed -n "s/^$1=//p" "$settings"; }

# The saved camera has no PIN: the window waits for one and does not ask by itself. A
# prompt asked for at the start is handled before the window draws its state, and the
# dialog's window exists, mapped or not, from then on.
waits_for_pin() { [ "$(gm_prop "$main" _GM_VIDEO_TEXT)" = "Porch (123 456 789) needs a PIN." ]; }
gm_wait 100 waits_for_pin || fail "the window shows '$(gm_prop "$main" _GM_VIDEO_TEXT)'"
[ -z "$(xdotool search --name '^Enter the PIN$' 2>/dev/null)" ] ||
  fail "the PIN dialog opened without being asked for"

# "Enter PIN..." sits centred 8 pixels below the middle of the video area (bar 36 high).
gm_client_rect "$main"
gm_click_client "$main" $((GM_CW / 2)) $((36 + (GM_CH - 36) / 2 + 8 + 15))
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

gm_open_connect_by_id "$main" || fail "no Connect-by-ID dialog from the camera list"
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
gm_open_connect_by_id "$main" || fail "no second Connect-by-ID dialog"
kill -TERM "$app"
gm_wait 100 gm_ended "$app" || fail "the program kept running behind its dialog"
echo "PASS"

#!/usr/bin/env bash
# Two copies of the real program on a LAN of their own: two network namespaces joined
# by veth, each copy with its own host name, display, session bus, HOME and runtime
# folder (lan_watch_copy.sh). Copy A shares its green fake camera; copy B has no camera.
# B lists A, asks for the PIN, paints A's picture after the right one, asks again after a
# wrong one and after A's new PIN, loses A from its list when A stops sharing, waits and
# retries when A is killed, and is locked out after five wrong PINs.
# Needs root, GLIMMORA and FAKECAM_DIR.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: network namespaces need root"
  exit 77
fi
NETNS_NO_TRAP=1
source "$(dirname "$0")/../support/netns.sh"
source "$(dirname "$0")/window_harness.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
trap 'set +e; netns_cleanup; gm_cleanup' EXIT

PIN=135790
NAME_A="gm-lanwatch-a - Fake Cam"
ELL=$'\xE2\x80\xA6'

fail() {
  echo "FAIL: $*" >&2
  local c
  for c in a b; do
    # GM_SHOTS=folder keeps a screenshot of each copy's display for a look afterwards.
    [ -n "${GM_SHOTS:-}" ] && on $c import -window root "$GM_SHOTS/lan_watch_$c.png" 2>/dev/null
    [ -f "$GM_TMP/$c/app.log" ] && sed "s/^/  $c app: /" "$GM_TMP/$c/app.log" >&2
    [ -f "$GM_TMP/$c/settings.txt" ] && sed "s/^/  $c settings: /" "$GM_TMP/$c/settings.txt" >&2
  done
  exit 1
}

netns_pair lanclient 10.47.13 || fail "no network namespaces (root needed)"
mkdir -p "$GM_TMP/a" "$GM_TMP/b"
netns_spawn_host a COPY_A gm-lanwatch-a bash "$HERE/lan_watch_copy.sh" "$GM_TMP/a" \
  "Fake Cam:/dev/fakecam0:640x480@30/YUY2:bg=0xFF00C000" \
  "version=1\ncamera_id=/dev/fakecam0\ncamera_name=Fake Cam\nshare=1\nshare_pin=$PIN\n"
netns_spawn_host b COPY_B gm-lanwatch-b bash "$HERE/lan_watch_copy.sh" "$GM_TMP/b" "" "version=1\n"
gm_wait 300 test -s "$GM_TMP/a/info" || fail "copy A did not start"
gm_wait 300 test -s "$GM_TMP/b/info" || fail "copy B did not start"

# on a|b CMD...: a command against that copy's display, from inside its namespace: X
# clients look for the server's abstract socket first, and that is per namespace.
on() {
  local d c=$1
  d=$(cut -d' ' -f1 "$GM_TMP/$c/info")
  shift
  local -a GM_ON=(netns_exec "$c" env DISPLAY="$d")
  gm_run "$@"
}
app_pid() { cut -d' ' -f2 "$GM_TMP/$1/info"; }
main_win() { on "$1" xdotool search --onlyvisible --name '^Glimmora$' 2>/dev/null | head -1; }
has_window() { [ -n "$(main_win "$1")" ]; }
gm_wait 150 has_window a || fail "no window of A"
gm_wait 150 has_window b || fail "no window of B"
WA=$(main_win a)
WB=$(main_win b)

prop() { on "$1" gm_prop "$2" "$3"; }  # prop a|b WINDOW NAME: a published text
b_text() { prop b "$WB" _GM_VIDEO_TEXT; }
b_text_is() { [ "$(b_text)" = "$1" ]; }
b_lists_a() { prop b "$WB" _GM_CAMERA_LIST | grep -qxF "Network: $NAME_A"; }
pin_dialog() { on b gm_dialog "Enter the PIN"; }
dialog_says() {  # the open PIN dialog's prompt equals $1
  local d
  d=$(pin_dialog)
  [ -n "$d" ] && [ "$(prop b "$d" _GM_DIALOG_TEXT)" = "$1" ]
}
no_dialog() { [ -z "$(pin_dialog)" ]; }
dialog_open() { [ -n "$(pin_dialog)" ]; }
b_lost_a() { ! b_lists_a; }
next_dialog_or_locked() {
  local d
  d=$(pin_dialog)
  { [ -n "$d" ] && [ "$d" != "$1" ]; } || b_text | grep -qF 'Too many wrong PINs'
}
type_pin() {
  local d
  d=$(pin_dialog)
  on b gm_activate "$d"
  sleep 0.2
  on b xdotool type --delay 40 "$1"
  sleep 0.2
  on b xdotool key Return
}
b_setting() { sed -n "s/^$1=//p" "$GM_TMP/b/settings.txt" 2>/dev/null; }
b_setting_is() { [ "$(b_setting "$1")" = "$2" ]; }
# B's picture is A's camera when the middle of its video area is green.
b_green() {
  local rgb
  on b import -window root "$GM_TMP/b.png" 2>/dev/null || return 1
  rgb=$(on b gm_video_middle_rgb "$GM_TMP/b.png" "$WB") || return 1
  set -- $rgb
  [ "$2" -gt 120 ] && [ "$1" -lt 90 ] && [ "$3" -lt 90 ]
}
a_label() { prop a "$WA" _GM_SHARE_LABEL; }
a_label_changed() { [ "$(a_label)" != "$1" ]; }
a_not_sharing() { [ -z "$(a_label)" ]; }
# A's context menu, "New PIN" by its mnemonic; tried again while the label stands.
a_new_pin() {
  local old=$1 p
  for _ in 1 2 3; do
    on a gm_click_client "$WA" 320 250 3
    sleep 1
    on a xdotool key p
    gm_wait 30 a_label_changed "PIN $old" && return 0
    on a xdotool key Escape
  done
  return 1
}
# A's share button, then an item of its menu by keys.
a_share_menu() {
  on a gm_click_client "$WA" 392 18
  sleep 1
  on a xdotool key "$@"
}

# 1. B lists A within 3 s of A's window (the announcement's first burst).
gm_wait 10 b_lists_a || gm_wait 100 b_lists_a || fail "B does not list 'Network: $NAME_A': $(prop b "$WB" _GM_CAMERA_LIST)"
echo "B lists A"

# 2. Choosing it opens the PIN dialog by itself, without "Wrong PIN. ".
for _ in 1 2 3; do
  on b gm_click_client "$WB" 40 18
  sleep 0.7
  on b xdotool key Home
  sleep 0.3
  on b xdotool key Return
  gm_wait 30 dialog_open && break
  on b xdotool key Escape
done
gm_wait 50 dialog_says "Type the 6-digit PIN shown on the bar of $NAME_A." ||
  fail "no plain PIN dialog after choosing A: '$(prop b "$(pin_dialog)" _GM_DIALOG_TEXT)'"
gm_wait 30 b_setting_is camera_id "net:$NAME_A" || fail "B's camera_id is '$(b_setting camera_id)'"
b_text_is "$NAME_A needs a PIN." || fail "B's text '$(b_text)'"

# 3. A wrong PIN asks again with the prefix.
type_pin 000000
gm_wait 100 dialog_says "Wrong PIN. Type the 6-digit PIN shown on the bar of $NAME_A." ||
  fail "a wrong PIN did not ask again with 'Wrong PIN. '"
echo "wrong PIN asked again"

# 4. The right PIN paints A's green picture and is saved.
type_pin $PIN
gm_wait 50 no_dialog || fail "the right PIN kept the dialog open"
gm_wait 100 b_green || fail "B does not show A's green picture (text '$(b_text)')"
gm_wait 50 b_setting_is net_pin "$PIN" || fail "B did not save the PIN"
echo "B paints A's picture"

# 5. A new PIN on A ends B's stream; B asks again, and the new PIN brings the picture back.
a_new_pin $PIN || fail "A made no new PIN"
NEW=$(a_label | sed 's/^PIN //')
[[ $NEW =~ ^[0-9]{6}$ ]] || fail "A's label after a new PIN: '$(a_label)'"
gm_wait 100 dialog_says "Wrong PIN. Type the 6-digit PIN shown on the bar of $NAME_A." ||
  fail "B did not ask again after A's new PIN (text '$(b_text)')"
type_pin "$NEW"
gm_wait 100 b_green || fail "B does not show A's picture with A's new PIN"
echo "new PIN on A asked again"

# 6. A stops sharing: B's list loses A at once; B waits. Sharing again brings it back.
a_share_menu Down Return
gm_wait 30 a_not_sharing ||
  fail "A still shares: '$(a_label)'"
gm_wait 20 b_lost_a ||
  fail "B still lists A after A stopped sharing: $(prop b "$WB" _GM_CAMERA_LIST)"
gm_wait 50 b_text_is "Waiting for $NAME_A$ELL" || fail "B's text after A stopped: '$(b_text)'"
echo "A's stop removed it from B's list"
a_share_menu n
gm_wait 100 b_lists_a || fail "B does not list A again"
gm_wait 150 b_green || fail "B does not show A's picture again (text '$(b_text)')"

# 7. A killed: B waits and retries; A started again is watched again.
a_saved_sharing() { [ "$(sed -n 's/^share=//p' "$GM_TMP/a/settings.txt")" = 1 ]; }
gm_wait 50 a_saved_sharing || fail "A did not save that it shares again"
kill -KILL "$(app_pid a)"
gm_wait 100 b_text_is "Waiting for $NAME_A$ELL" || fail "B's text after A was killed: '$(b_text)'"
echo "killing A gave B the waiting state"
touch "$GM_TMP/a/restart"
gm_wait 50 sh -c "[ ! -e '$GM_TMP/a/restart' ]" || fail "A was not started again"
gm_wait 150 has_window a || fail "no window of A after its restart"
WA=$(main_win a)
gm_wait 200 b_green || fail "B's retry did not bring A's picture back (text '$(b_text)')"
echo "B's retry watched A again"

# 8. Five wrong PINs lock B out. A's new PIN clears its table and B asks again.
LABEL=$(a_label | sed 's/^PIN //')
a_new_pin "$LABEL" || fail "A made no second new PIN"
gm_wait 100 dialog_says "Wrong PIN. Type the 6-digit PIN shown on the bar of $NAME_A." ||
  fail "B did not ask after A's second new PIN"
locked="Too many wrong PINs for $NAME_A. Trying again in a minute$ELL"
for i in 1 2 3 4 5 6; do
  gm_wait 100 dialog_open || break
  prev=$(pin_dialog)
  type_pin 000000
  # The next dialog is a new window; the typed one may take a moment to close.
  gm_wait 100 next_dialog_or_locked "$prev" || true
  if b_text_is "$locked"; then break; fi
done
gm_wait 100 b_text_is "$locked" || fail "B is not locked out after wrong PINs: '$(b_text)'"
no_dialog || fail "a PIN dialog is open while locked out"
echo "locked out after $i typed wrong PINs (the retry with the old PIN was refused first)"

echo "PASS: lan_watch_e2e"

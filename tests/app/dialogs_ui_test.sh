#!/usr/bin/env bash
# Drives the PIN and Connect-by-ID dialogs on an X display of their own with a window
# manager: bad input keeps a dialog open with the focus on the field to correct, good
# input ends it with the values, and Esc and the window manager's close cancel.
# Usage: dialogs_ui_test.sh DRIVER
driver=$1
source "$(dirname "$0")/window_harness.sh"
# Each step below checks its own outcome and says what failed.
set +e
work=$GM_TMP

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/driver.out "$work"/driver.err; do
    [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

export GDK_BACKEND=x11 GTK_THEME=Adwaita
GM_SCREEN=1024x768 gm_start_desktop

# One driver opens the dialogs one after another; each step below works on dialog $n.
out=$work/driver.out
"$driver" pin --name Kitchen --wrong --clipboard 12a456 , pin --name Kitchen , \
  connect , connect , connect >"$out" 2>"$work/driver.err" &
drv=$!
GM_PIDS+=("$drv")
n=0
win=
last_win=

next_dialog() {  # next_dialog TITLE: dialog n+1 is shown and active, ready for keys
  local title=$1 id
  n=$((n + 1))
  win=
  for _ in $(seq 200); do
    # The previous dialog's window may linger for a moment: wait for a new one.
    for id in $(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null); do
      [ "$id" != "$last_win" ] && win=$id
    done
    [ -n "$win" ] && grep -q "^$n label=" "$out" && break
    win=
    kill -0 "$drv" 2>/dev/null || fail "dialog $n: the driver ended"
    sleep 0.05
  done
  [ -n "$win" ] || fail "dialog $n: no window \"$title\""
  last_win=$win
  timeout 10 xdotool windowactivate --sync "$win" || fail "dialog $n: cannot activate \"$title\""
}

still_open() {  # still_open CONTEXT: dialog n has not ended
  sleep 0.3
  grep -q "^$n result=" "$out" && fail "dialog $n, $1: the dialog ended"
  xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$win" ||
    fail "dialog $n, $1: the window is gone"
}

ended() {  # ended LINE...: dialog n ended and printed these lines
  local line
  for _ in $(seq 200); do grep -q "^$n ticks=" "$out" && break; sleep 0.05; done
  grep -q "^$n ticks=" "$out" || fail "dialog $n: did not end"
  for line in "$@"; do
    grep -qxF -- "$n $line" "$out" || fail "dialog $n: missing \"$line\""
  done
  grep -q "^$n ticks=[1-9]" "$out" || fail "dialog $n: timers stopped while it was open"
}

wait_text() {  # wait_text TEXT: an entry of dialog n now holds TEXT
  for _ in $(seq 200); do grep -qxF "$n text=$1" "$out" && return; sleep 0.05; done
  fail "dialog $n: no entry ever held \"$1\""
}

type_text() { xdotool type --delay 30 -- "$1"; }

# PIN dialog after a rejected PIN: five digits, then a pasted letter are refused; a typed
# letter and a seventh digit never get in.
next_dialog "Enter the PIN"
type_text 12345
xdotool key Return
still_open "five digits"
xdotool key ctrl+a ctrl+v
wait_text 12a456
xdotool key Return
still_open "pasted letter"
# Remove the pasted letter: only a paste that really arrived leaves six digits here.
xdotool key Home Right Right Delete
type_text x37
xdotool key Return
ended "label=Wrong PIN. Type the 6-digit PIN shown on the bar of Kitchen." "result=1" "pin=123456"

# Without a rejection the text starts with "Type"; Esc cancels.
next_dialog "Enter the PIN"
type_text 654321
xdotool key Escape
ended "label=Type the 6-digit PIN shown on the bar of Kitchen." "result=2" "pin=keep!!"

# Connect by ID: each refusal must leave the focus where the next keys go.
next_dialog "Connect by ID"
type_text 123.456.789
xdotool key Tab
type_text 12345
xdotool key Return
still_open "dotted ID"
xdotool key ctrl+a
type_text "012 345 678"
xdotool key Return
still_open "ID starting with 0"
xdotool key ctrl+a
type_text 12345678
xdotool key Return
still_open "8-digit ID"
xdotool key ctrl+a
type_text 123-456-789
xdotool key Return
still_open "5-digit PIN"
type_text 6
xdotool key Return
ended "label=Type the ID and PIN shown on the bar of the PC that shares its camera over the internet." \
  "result=1" "id=123456789" "pin=123456"

# Blanks as separators.
next_dialog "Connect by ID"
type_text "987 654 321"
xdotool key Tab
type_text 000000
xdotool key Return
ended "result=1" "id=987654321" "pin=000000"

# The window manager's close cancels.
next_dialog "Connect by ID"
type_text 123456789
xdotool key alt+F4
ended "result=2" "id=untouched" "pin=keep!!"

for _ in $(seq 200); do kill -0 "$drv" 2>/dev/null || break; sleep 0.05; done
kill -0 "$drv" 2>/dev/null && fail "the driver did not end"
wait "$drv"
rc=$?
gm_forget_pid "$drv"
[ "$rc" -eq 0 ] || fail "driver exit code $rc"
echo "dialogs: all cases passed"

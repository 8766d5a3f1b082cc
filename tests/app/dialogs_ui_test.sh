#!/usr/bin/env bash
# Drives the PIN and Connect-by-ID dialogs on an X display of their own with a window
# manager: bad input keeps a dialog open with the focus on the field to correct, good
# input ends it with the values, and Esc and the window manager's close cancel.
# Usage: dialogs_ui_test.sh DRIVER
set -uo pipefail
driver=$1
work=$(mktemp -d)
pids=()

cleanup() {
  local i kids
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    # dbus-run-session leaves its bus daemon and the driver running when it is killed.
    kids=$(pgrep -P "${pids[i]}")
    [ -n "$kids" ] && kill $kids 2>/dev/null
    kill "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

forget_pid() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" != "$1" ] && keep+=("$p"); done
  pids=("${keep[@]}")
}

export HOME=$work XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/run NO_AT_BRIDGE=1 GDK_BACKEND=x11 GTK_THEME=Adwaita
mkdir -m 700 "$work/run"

# Xvfb picks a free display number itself and reports it.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(tr -d '\n' <"$work/display")"

openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || fail "openbox did not start"

drv=
start() {  # start NAME pin|connect [DRIVER-ARGS...]
  local name=$1
  shift
  dbus-run-session -- "$driver" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  drv=$!
  pids+=("$drv")
}

focus() {  # focus TITLE: the dialog shown and active, ready for keys
  local win
  win=$(timeout 10 xdotool search --sync --onlyvisible --name "^$1\$" | head -1)
  [ -n "$win" ] || fail "no window \"$1\""
  xdotool windowactivate --sync "$win" || fail "cannot activate \"$1\""
}

still_open() {  # still_open TITLE CONTEXT
  sleep 0.3
  kill -0 "$drv" 2>/dev/null || fail "$2: the dialog ended"
  xdotool search --onlyvisible --name "^$1\$" >/dev/null || fail "$2: \"$1\" is gone"
}

finish() {  # finish NAME EXPECTED-LINE...: the driver ends and printed these lines
  local name=$1 line rc
  shift
  for _ in $(seq 200); do kill -0 "$drv" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$drv" 2>/dev/null && fail "$name: the dialog did not end"
  wait "$drv"
  rc=$?
  forget_pid "$drv"
  [ "$rc" -eq 0 ] || fail "$name: driver exit code $rc"
  for line in "$@"; do
    grep -qxF -- "$line" "$work/$name.out" || fail "$name: missing \"$line\""
  done
  grep -q '^ticks=[1-9]' "$work/$name.out" || fail "$name: timers stopped while the dialog was open"
}

type_text() { xdotool type --delay 30 -- "$1"; }

# PIN dialog after a rejected PIN: five digits, then a pasted letter are refused; a typed
# letter and a seventh digit never get in.
start pin pin --name Kitchen --wrong --clipboard 12a456
focus "Enter the PIN"
type_text 12345
xdotool key Return
still_open "Enter the PIN" "five digits"
xdotool key ctrl+a ctrl+v Return
still_open "Enter the PIN" "pasted letter"
# Remove the pasted letter: only a paste that really arrived leaves six digits here.
xdotool key Home Right Right Delete
type_text x37
xdotool key Return
finish pin "label=Wrong PIN. Type the 6-digit PIN shown on the bar of Kitchen." "result=1" "pin=123456"

# Without a rejection the text starts with "Type"; Esc cancels.
start pin_esc pin --name Kitchen
focus "Enter the PIN"
type_text 654321
xdotool key Escape
finish pin_esc "label=Type the 6-digit PIN shown on the bar of Kitchen." "result=2"
grep -q '^pin=' "$work/pin_esc.out" && fail "pin_esc: a cancelled dialog returned a PIN"

# Connect by ID: each refusal must leave the focus where the next keys go.
start connect connect
focus "Connect by ID"
type_text 123.456.789
xdotool key Tab
type_text 12345
xdotool key Return
still_open "Connect by ID" "dotted ID"
xdotool key ctrl+a
type_text "012 345 678"
xdotool key Return
still_open "Connect by ID" "ID starting with 0"
xdotool key ctrl+a
type_text 12345678
xdotool key Return
still_open "Connect by ID" "8-digit ID"
xdotool key ctrl+a
type_text 123-456-789
xdotool key Return
still_open "Connect by ID" "5-digit PIN"
type_text 6
xdotool key Return
finish connect \
  "label=Type the ID and PIN shown on the bar of the PC that shares its camera over the internet." \
  "result=1" "id=123456789" "pin=123456"

# Blanks as separators; the window manager's close cancels.
start connect_blank connect
focus "Connect by ID"
type_text "987 654 321"
xdotool key Tab
type_text 000000
xdotool key Return
finish connect_blank "result=1" "id=987654321" "pin=000000"

start connect_close connect
focus "Connect by ID"
type_text 123456789
xdotool key alt+F4
finish connect_close "result=2"

echo "dialogs: all cases passed"

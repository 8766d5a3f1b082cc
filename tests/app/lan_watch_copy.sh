#!/usr/bin/env bash
# One copy of the program for lan_watch_e2e.sh, run inside its network namespace with a
# host name of its own: a display, window manager, session bus, HOME and runtime folder
# of its own, then the program. Writes "DISPLAY PID" to OUT/info and the program's
# output to OUT/app.log, then waits; a file OUT/restart starts the program again (after
# the test ended it), and a TERM ends everything this script started.
#   lan_watch_copy.sh OUT CAMERA_SPEC SETTINGS_TEXT
# Needs GLIMMORA and FAKECAM_DIR.
OUT=$1 SPEC=$2 SETTINGS=$3
source "$(dirname "$0")/window_harness.sh"
# The display's socket files stay in this copy's mount namespace (ip netns exec made
# one), so no display of another test on this machine is ever touched; clients reach the
# display through its abstract socket, which belongs to this network namespace.
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || gm_fail "cannot mount a private /tmp/.X11-unix"
gm_start_desktop
export GDK_BACKEND=x11 GTK_THEME=Adwaita
gm_cameras "$SPEC"
mkdir -p -m 0700 "$XDG_CONFIG_HOME/Glimmora"
printf '%b' "$SETTINGS" >"$XDG_CONFIG_HOME/Glimmora/settings.txt"
chmod 0600 "$XDG_CONFIG_HOME/Glimmora/settings.txt"
ln -s "$XDG_CONFIG_HOME/Glimmora/settings.txt" "$OUT/settings.txt"
start() {
  "$GLIMMORA" >>"$OUT/app.log" 2>&1 &
  GM_PIDS+=("$!")
  echo "$DISPLAY $!" >"$OUT/info.tmp" && mv "$OUT/info.tmp" "$OUT/info"
}
start
while :; do
  sleep 0.2 & wait $! || true
  if [ -e "$OUT/restart" ]; then rm -f "$OUT/restart"; start; fi
done

#!/usr/bin/env bash
# The camera list of the real window: choosing the entry that is already selected while
# the camera shows an error restarts it at once, not only at the next retry 3 s later.
# Needs DRIVER (camera_list_driver) and FAKECAM_DIR.
source "$(dirname "$0")/window_harness.sh"

gm_start_desktop
# A camera that is always "in use": every start fails, and a retry follows 3000 ms later.
gm_cameras "Busy Cam:/dev/fakecam0:640x360@30/YUY2:busy"
export GTK_THEME=Adwaita
"$DRIVER" >"$GM_TMP/driver.out" 2>>"$GM_TMP/app.log" &
GM_APP_PID=$!
GM_PIDS+=("$GM_APP_PID")
gm_wait 150 sh -c "xdotool search --onlyvisible --pid $GM_APP_PID --name '^Glimmora\$' | grep -q ." ||
  gm_fail "no window"
GM_WIN=$(xdotool search --onlyvisible --pid "$GM_APP_PID" --name '^Glimmora$' | head -1)

now_ms() { date +%s%3N; }
starts() { grep -c '^start ' "$GM_TMP/driver.out"; }
nth_start() { sed -n 's/^start //p' "$GM_TMP/driver.out" | sed -n "${1}p"; }
# Waits until there are more than $1 starts.
more_starts() { [ "$(starts)" -gt "$1" ]; }

gm_wait 100 more_starts 0 || gm_fail "the camera was never started"
restarted=0
for attempt in 1 2 3 4 5 6 7 8; do
  # Right after a (failing) start; the retry timer runs from here.
  n=$(starts)
  gm_wait 60 more_starts "$n" || gm_fail "no retry of the failing camera"
  n=$(starts)
  last=$(nth_start "$n")
  # The list sits at the bar's left; its menu opens with the selected entry highlighted.
  # Where the window is now: its placement settles after the map.
  gm_click_client "$GM_WIN" 40 18 || true
  sleep 0.5
  chose=$(now_ms)
  timeout 10 xdotool key Return || true
  # A retry would come 3000 ms after the last start: anything earlier is the choice.
  if ((chose - last < 2500)) && gm_wait 10 more_starts "$n"; then
    next=$(nth_start $((n + 1)))
    if ((next >= chose && next - last < 2900)); then
      restarted=1
      echo "restarted $((next - chose)) ms after the choice, $((next - last)) ms after the last start"
      break
    fi
  fi
  timeout 10 xdotool key Escape || true  # a menu that missed the key
done
((restarted)) || gm_fail "choosing the selected camera again did not restart it: $(tr '\n' ' ' <"$GM_TMP/driver.out")"

gm_stop_app
echo PASS

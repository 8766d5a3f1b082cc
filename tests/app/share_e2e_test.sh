#!/usr/bin/env bash
# The real program sharing its fake camera: a client reads the Motion-JPEG stream, the
# label and the share menu show the viewer, a new PIN ends the stream, and a browser on
# the PIN page sees the moving picture or the wrong-PIN text.
# Needs GLIMMORA, FAKECAM_DIR and CLIENT (share_e2e_client).
source "$(dirname "$0")/window_harness.sh"

W=640 H=480 PIN=123456
# Under LeakSanitizer: full stacks, so that GLib's one-time start-up allocation matches
# its suppression instead of showing as a two-frame leak of g_malloc.
if [ -n "${ASAN_OPTIONS:-}" ]; then export ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=0; fi
gm_start_desktop
gm_cameras "Fake Cam:/dev/fakecam0:${W}x${H}@30/YUY2"
mkdir -p -m 0700 "$XDG_CONFIG_HOME/Glimmora"
printf 'version=1\ncamera_id=/dev/fakecam0\ncamera_name=Fake Cam\nshare=1\nshare_pin=%s\n' "$PIN" \
  >"$XDG_CONFIG_HOME/Glimmora/settings.txt"
chmod 0600 "$XDG_CONFIG_HOME/Glimmora/settings.txt"
gm_start_app

# The label and the menu lines are published as X properties of the window.
prop() { gm_prop "$GM_WIN" "$1"; }
label_is() { [ "$(prop _GM_SHARE_LABEL)" = "$1" ]; }
gm_wait 50 label_is "PIN $PIN" || gm_fail "label '$(prop _GM_SHARE_LABEL)', want 'PIN $PIN'"

# 47800 unless something else holds it: the program's own listening port.
app_port() {
  ss -Htlnp 2>/dev/null | grep "pid=$GM_APP_PID," | awk '{print $4}' | sed 's/.*://' | head -1
}
gm_wait 100 sh -c "ss -Htlnp | grep -q 'pid=$GM_APP_PID,'" || gm_fail "the program does not listen"
PORT=$(app_port)
echo "sharing on port $PORT"

"$CLIENT" stream "$PORT" "$PIN" $W $H 5 || gm_fail "stream with the PIN"

# One viewer holds the stream open while the window is looked at.
"$CLIENT" hold "$PORT" "$PIN" $W $H >"$GM_TMP/hold.out" 2>&1 &
HOLD=$!
GM_PIDS+=("$HOLD")
gm_wait 100 grep -q streaming "$GM_TMP/hold.out" || gm_fail "the held stream did not start"

# The share button: 28 square at x 378 of a 640-wide bar at 96 DPI.
gm_click_client "$GM_WIN" 392 18
menu_has() { prop _GM_SHARE_MENU | grep -q "$1"; }
gm_wait 50 menu_has "On this network: PIN $PIN · 1 watching" ||
  gm_fail "share menu '$(prop _GM_SHARE_MENU)'"
xdotool key Escape
sleep 0.3
label_is "PIN $PIN" || gm_fail "a cancelled menu changed the label"

# A new PIN from the window's context menu ends the stream of the old one.
# The menu may take a moment to take the keyboard: try again while the label stands.
for _ in 1 2 3; do
  gm_click $((GM_CX + GM_CW / 2)) $((GM_CY + 36 + (GM_CH - 36) / 2)) 3
  sleep 1
  xdotool key p
  gm_wait 30 sh -c "! xprop -id $GM_WIN _GM_SHARE_LABEL | grep -q '\"PIN $PIN\"'" && break
  xdotool key Escape
done
for _ in $(seq 100); do kill -0 "$HOLD" 2>/dev/null || break; sleep 0.1; done
kill -0 "$HOLD" 2>/dev/null && gm_fail "the stream of the old PIN did not end"
wait "$HOLD" || gm_fail "held stream: $(cat "$GM_TMP/hold.out")"
grep -q "ended after" "$GM_TMP/hold.out" || gm_fail "held stream: $(cat "$GM_TMP/hold.out")"
NEW=$(prop _GM_SHARE_LABEL | sed 's/^PIN //')
[[ $NEW =~ ^[0-9]{6}$ && $NEW != "$PIN" ]] || gm_fail "label after a new PIN: '$(prop _GM_SHARE_LABEL)'"
gm_wait 30 sh -c "grep -qx 'share_pin=$NEW' '$XDG_CONFIG_HOME/Glimmora/settings.txt'" ||
  gm_fail "new PIN not saved"
if "$CLIENT" stream "$PORT" "$PIN" $W $H 1 2>/dev/null; then gm_fail "the old PIN still streams"; fi
"$CLIENT" stream "$PORT" "$NEW" $W $H 3 || gm_fail "stream with the new PIN"

WRONG=000000
[ "$NEW" = "$WRONG" ] && WRONG=999999
"$CLIENT" browser "$PORT" "$NEW" "$WRONG" $W $H || gm_fail "PIN page in the browser"

gm_stop_app
echo "PASS: share_e2e"

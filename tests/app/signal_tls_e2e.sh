#!/usr/bin/env bash
# Two copies of the real program, one sharing over the internet and one watching an
# internet camera, against a signalling service whose self-signed certificate they do not
# trust: each says why on stderr in one line, however often it retries, and once more when
# the cause changes (the service goes away).
# Needs GLIMMORA, FAKECAM_DIR and SIGNAL (gm_signal_server).
source "$(dirname "$0")/window_harness.sh"
root=$GM_TMP

fail() {
  echo "FAIL: $*" >&2
  for f in "$root"/*.log; do [ -s "$f" ] && sed "s|^|  $(basename "$f" .log): |" "$f" | tail -20 >&2; done
  exit 1
}

ID=314159265 PIN=246810
SECRET=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$root/key.pem" -out "$root/cert.pem" >/dev/null 2>&1 || fail "openssl made no certificate"
"$SIGNAL" --listen 127.0.0.1 --port 0 --cert "$root/cert.pem" --key "$root/key.pem" \
  >"$root/signal.out" 2>"$root/signal.log" &
SIGNAL_PID=$!
GM_PIDS+=("$SIGNAL_PID")
gm_wait 100 test -s "$root/signal.out" || fail "the signalling service did not start"
PORT=$(head -1 "$root/signal.out")
ORIGIN=wss://127.0.0.1:$PORT

# Each copy: a desktop of its own (its environment kept in ENV_NAME), its settings, and
# the program on it.
start_copy() {  # start_copy NAME CAMERAS SETTING...
  local c=$1 cams=$2
  shift 2
  GM_TMP=$root/$c
  mkdir -p "$GM_TMP"
  gm_start_desktop
  local -n e=ENV_$c
  e=(HOME="$HOME" XDG_CONFIG_HOME="$XDG_CONFIG_HOME" XDG_CACHE_HOME="$XDG_CACHE_HOME"
    XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"
    GDK_BACKEND=x11 GTK_THEME=Adwaita GST_PLUGIN_PATH="$FAKECAM_DIR" GST_REGISTRY="$GM_TMP/gst.bin"
    GM_FAKECAM_DEVICES="$cams" GM_FAKECAM_CONTROL="$GM_TMP/camera-control")
  : >"$GM_TMP/camera-control"
  mkdir -p -m 0700 "$XDG_CONFIG_HOME/Glimmora"
  printf '%s\n' version=1 "inet_server=https://127.0.0.1:$PORT" "$@" >"$XDG_CONFIG_HOME/Glimmora/settings.txt"
  chmod 0600 "$XDG_CONFIG_HOME/Glimmora/settings.txt"
  GM_TMP=$root
  (exec env "${e[@]}" "$GLIMMORA") >"$root/$c.log" 2>&1 &
  GM_PIDS+=($!)
}
ENV_host=() ENV_viewer=()
start_copy host "Fake Cam:/dev/fakecam0:640x480@30/YUY2" camera_id=/dev/fakecam0 share=1 \
  share_pin=$PIN inet=1 inet_id=$ID inet_secret=$SECRET
start_copy viewer "" "camera_id=id:$ID" "remote=$ID|$PIN|Porch"
unset DISPLAY DBUS_SESSION_BUS_ADDRESS

lines() { grep -c '^glimmora: cannot connect to the signalling service' "$root/$1.log" || true; }
said() { grep -qxF "glimmora: cannot connect to the signalling service $ORIGIN: $2" "$root/$1.log"; }
# Connections opened in this test's own network namespace: each copy's tries.
tries() { awk '/^Tcp:/ { if (h) { print $6; exit } h = 1 }' /proc/net/snmp; }
tried() { [ $(($(tries) - before)) -ge "$1" ]; }  # tried N: N more since $before

for c in host viewer; do
  gm_wait 300 said "$c" "certificate not trusted (no known root CA)" || fail "$c did not say why"
done
# The host tries again 2, 4 and 8 s after each failure, the viewer's window after 15 s.
before=$(tries)
gm_wait 300 tried 3 || fail "only $(($(tries) - before)) connections were tried"
after=$(tries)
for c in host viewer; do
  [ "$(lines "$c")" = 1 ] || fail "$c wrote $(lines "$c") lines for one cause"
done
echo "ok: each copy named the untrusted certificate once over $((after - before)) tries"

kill "$SIGNAL_PID"
wait "$SIGNAL_PID" 2>/dev/null || true
gm_forget_pid "$SIGNAL_PID"
for c in host viewer; do
  gm_wait 400 said "$c" "connection refused" || fail "$c did not name the new cause"
done
before=$(tries)
gm_wait 300 tried 1 || fail "no connection was tried after the service went"
for c in host viewer; do
  [ "$(lines "$c")" = 2 ] || fail "$c wrote $(lines "$c") lines for two causes"
done
echo "ok: a new cause, one more line"

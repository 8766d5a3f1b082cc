#!/usr/bin/env bash
# Runs inet_view_bench on a display of its own against the signalling service and
# coturn on 127.0.0.1, directly and through the relay:
#   inet_view_bench.sh BENCH_BINARY SIGNAL_SERVER [ROUNDS] [SECONDS]
BENCH=$1 SIGNAL=$2 ROUNDS=${3:-10} SECS=${4:-20}
export GLIMMORA=$BENCH
source "$(dirname "$0")/window_harness.sh"
gm_start_desktop
gm_start_turn gmsecret
ICE='[{"urls":"stun:127.0.0.1:'$GM_TURN_PORT'"},{"urls":"turn:127.0.0.1:'$GM_TURN_PORT'","username":"gmtest","credential":"gmsecret"}]'
"$SIGNAL" --listen 127.0.0.1 --port 0 --ice "$ICE" >"$GM_TMP/signal.out" 2>/dev/null &
GM_PIDS+=($!)
gm_wait 100 test -s "$GM_TMP/signal.out" || gm_fail "the signalling service did not start"
SERVER=http://127.0.0.1:$(head -1 "$GM_TMP/signal.out")
export GDK_BACKEND=x11 GTK_THEME=Adwaita GST_REGISTRY=$GM_TMP/gst-registry.bin
echo "direct"
"$BENCH" "$SERVER" "$ROUNDS" "$SECS"
echo "through the relay"
GM_INET_RELAY_ONLY=1 "$BENCH" "$SERVER" "$ROUNDS" "$SECS"

#!/usr/bin/env bash
# Stopping sharing and quitting while two internet viewers watch, many times in a row:
# the host's stop and the program's SIGTERM each return within a second, every round.
#   bash tests/inet/host_stop_loop.sh [BUILD_DIR] [ROUNDS]   (defaults build/test, 50)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/test}
rounds=${2:-50}
GM_HOST_STOP_ROUNDS=$rounds "$build/tests/inet/inet_host_e2e_tests" \
  --gtest_filter='*StoppingWithTwoViewers*' | grep -E 'stop round|OK|FAILED'
GLIMMORA=$build/app/glimmora FAKECAM_DIR=$build/tests/capture/fakecam-plugin SIGNAL_SERVER=$build/tools/signal/gm_signal_server \
  VIEWER=$build/tests/inet/host_viewer ROUNDS=$rounds bash "$root/tests/inet/host_window_test.sh"

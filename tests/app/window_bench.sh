#!/usr/bin/env bash
# Runs window_bench on a display of its own for each camera mode:
#   window_bench.sh BENCH_BINARY FAKECAM_DIR [SECONDS]
BENCH=$1
export FAKECAM_DIR=$2 GLIMMORA=$1
SECONDS_PER_MODE=${3:-10}
export GM_SCREEN=1920x1200
source "$(dirname "$0")/window_harness.sh"
gm_start_desktop
for mode in 1280x720@30/YUY2 1920x1080@30/YUY2 1920x1080@30/image/jpeg; do
  gm_cameras "Bench Cam:/dev/benchcam0:$mode"
  echo "camera mode $mode"
  "$BENCH" "$SECONDS_PER_MODE" 1280
done

#!/usr/bin/env bash
# Installs what building and running the program need (no test tools), builds it in
# build/release and starts it.
# Arguments are ignored by the program; the build's own output goes to build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGM_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target glimmora
exec build/release/app/glimmora

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a normal build, then
# AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer for the
# threaded tests, then each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash tools/install-deps.sh --test

# Static analysis of our own folders; cheap, so it runs first.
cppcheck --enable=warning,performance,portability --inline-suppr --quiet --std=c++20 \
  --suppressions-list=tests/support/cppcheck.supp --error-exitcode=1 -I . -j "$jobs" \
  $(for d in common settings capture app lan discovery pake inet tools; do [ -d "$d" ] && echo "$d"; done)
desktop-file-validate res/io.github.glimmora.Glimmora.desktop

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build/test -DGM_BUILD_TESTS=ON -DGM_BUILD_BENCHMARKS=ON
(cd build/test && ctest --output-on-failure -j "$jobs" --timeout 600)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/support/lsan.supp:print_suppressions=0
build build/asan -DGM_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 900)

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/support/tsan.supp
build build/tsan -DGM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
(cd build/tsan && ctest --output-on-failure -j "$jobs" --timeout 900 -L threaded -E '^rtc_')
# ThreadSanitizer slows the WebRTC stack about tenfold, which makes a known teardown
# deadlock inside GStreamer's sctpdec likely enough to give those tests a second run.
(cd build/tsan && ctest --output-on-failure -j "$jobs" --timeout 900 -L threaded -R '^rtc_' --repeat until-pass:2)

cmake -S "$root" -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DGM_BUILD_FUZZERS=ON -DGM_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j "$jobs" --target gm_fuzzers
fuzzers=$(find build/fuzz/tests -maxdepth 3 -type f -name 'fuzz_*' -perm -u+x | sort)
for f in $fuzzers; do
  echo "fuzz: $(basename "$f")"
  corpus=$(mktemp -d)
  "$f" -max_total_time="${GM_FUZZ_SECONDS:-30}" -print_final_stats=0 "$corpus" 2>build/fuzz/last-fuzz.log \
    || { tail -40 build/fuzz/last-fuzz.log; rm -rf "$corpus"; exit 1; }
  rm -rf "$corpus"
done
echo "all test stages passed"

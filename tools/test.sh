#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a normal build, then
# AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer for the
# threaded tests, then every fuzz target side by side for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash tools/install-deps.sh --test

stage_start=$SECONDS
stage_done() {  # stage_done NAME: how long the stage took, counted from the last one
  echo "stage: $1 took $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

# Static analysis of our own folders; cheap, so it runs first.
cppcheck --enable=warning,performance,portability --inline-suppr --quiet --std=c++20 \
  --suppressions-list=tests/support/cppcheck.supp --error-exitcode=1 -I . -j "$jobs" \
  $(for d in common settings capture app lan discovery pake inet tools; do [ -d "$d" ] && echo "$d"; done)
desktop-file-validate res/io.github.glimmora.Glimmora.desktop
# One layout for every C and C++ file (.clang-format); `clang-format-14 -i FILE` mends one.
find common settings capture app lan discovery pake inet tools tests \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) \
  -print0 | xargs -0 clang-format-14 --dry-run -Werror

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

stage_done "cppcheck and layout"

build build/test -DGM_BUILD_TESTS=ON -DGM_BUILD_BENCHMARKS=ON
(cd build/test && ctest --output-on-failure -j "$jobs" --timeout 600)
stage_done "plain build and tests"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/support/lsan.supp:print_suppressions=0
build build/asan -DGM_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 900)
stage_done "AddressSanitizer + UndefinedBehaviorSanitizer"

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/support/tsan.supp
build build/tsan -DGM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
(cd build/tsan && ctest --output-on-failure -j "$jobs" --timeout 900 -L threaded)
stage_done "ThreadSanitizer"

cmake -S "$root" -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DGM_BUILD_FUZZERS=ON -DGM_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j "$jobs" --target gm_fuzzers
# Every target at once, each for the same time; each keeps its log, and a crash its input,
# under build/fuzz/logs.
logs=build/fuzz/logs
rm -rf "$logs" && mkdir -p "$logs"
corpora=$(mktemp -d)
fuzz_pids=() fuzz_names=()
for f in $(find build/fuzz/tests -maxdepth 3 -type f -name 'fuzz_*' -perm -u+x | sort); do
  name=$(basename "$f")
  mkdir "$corpora/$name"
  "$f" -max_total_time="${GM_FUZZ_SECONDS:-30}" -print_final_stats=0 -artifact_prefix="$logs/$name-" \
    "$corpora/$name" >"$logs/$name.log" 2>&1 &
  fuzz_pids+=($!) fuzz_names+=("$name")
done
fuzz_failed=0
for i in "${!fuzz_pids[@]}"; do
  if wait "${fuzz_pids[i]}"; then
    echo "fuzz: ${fuzz_names[i]} passed"
  else
    echo "fuzz: ${fuzz_names[i]} FAILED, the end of $logs/${fuzz_names[i]}.log:"
    tail -40 "$logs/${fuzz_names[i]}.log"
    fuzz_failed=1
  fi
done
rm -rf "$corpora"
[ "$fuzz_failed" -eq 0 ] || exit 1
stage_done "fuzzing"
echo "all test stages passed"

#pragma once
// The one monotonic millisecond clock. Tests replace it to run lock-outs,
// back-off and watchdogs without waiting.
#include <cstdint>

using gm_clock_fn = uint64_t (*)();

// Milliseconds since an arbitrary start, never going back.
uint64_t gm_now_ms();
// Low 32 bits of gm_now_ms, for the places that compare tick counts by unsigned difference.
uint32_t gm_tick32();
// Replace the clock; null puts the real one back.
void gm_clock_set(gm_clock_fn fn);

// CLOCK_MONOTONIC in nanoseconds, never replaced: for the measurement hooks that
// benchmarks compare with their own reading of that clock.
int64_t gm_mono_ns();

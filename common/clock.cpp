#include "common/clock.h"

#include <atomic>
#include <ctime>

namespace {
uint64_t real_clock() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
std::atomic<gm_clock_fn> g_clock{&real_clock};
}  // namespace

uint64_t gm_now_ms() { return g_clock.load(std::memory_order_acquire)(); }
// Wraps to 0 after 2^32 ms, about 49.7 days.
uint32_t gm_tick32() { return static_cast<uint32_t>(gm_now_ms()); }
void gm_clock_set(gm_clock_fn fn) { g_clock.store(fn ? fn : &real_clock, std::memory_order_release); }

int64_t gm_mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/*
 * Runs the millisecond clock on real time, then on a settable fake, then back on real time.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

uint64_t g_fake = 0;
uint64_t fake_clock() { return g_fake; }

TEST(Clock, MonotonicAndReplaceable) {
    uint64_t a = gm_now_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(gm_now_ms(), a + 4);

    // 2^32 + 5, so cutting it to 32 bits leaves 5.
    g_fake = 0x1'0000'0005ull;
    gm_clock_set(&fake_clock);
    EXPECT_EQ(gm_now_ms(), 0x1'0000'0005ull);
    EXPECT_EQ(gm_tick32(), 5u);
    gm_clock_set(nullptr);
    EXPECT_GE(gm_now_ms(), a);
    EXPECT_NE(gm_now_ms(), 0x1'0000'0005ull);
}

}  // namespace

#include "common/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

TEST(Random, FillsTheWholeBuffer) {
    EXPECT_EQ(gm_random_fill(nullptr, 0), 1);
    // One getrandom call gives at most 32 MiB - 1 bytes: the rest needs a second read.
    std::vector<unsigned char> big((size_t(1) << 25) + 4096, 0);
    ASSERT_EQ(gm_random_fill(big.data(), big.size()), 1);
    const auto tail = big.end() - 4096;
    EXPECT_TRUE(std::any_of(tail, big.end(), [](unsigned char c) { return c != 0; }));

    std::vector<unsigned char> a(32), b(32);
    ASSERT_EQ(gm_random_fill(a.data(), a.size()), 1);
    ASSERT_EQ(gm_random_fill(b.data(), b.size()), 1);
    EXPECT_NE(a, b);
}

#include "capture/scale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

TEST(FitWithin, Table) {
    struct Case {
        int w, h, want_w, want_h;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 720}, {1920, 1200, 1152, 720}, {640, 480, 640, 480},   {1280, 720, 1280, 720},
        {1280, 1080, 853, 720},  {4000, 10, 1280, 3},     {10000, 1, 1280, 1},    {0, 0, 1, 1},
        {-5, 800, 1, 720},       {1, 100000, 1, 720},     {1281, 720, 1280, 719}, {2000, 1125, 1280, 720},
        {3, 1000, 2, 720},  // 2.16 rounds to 2; 1000 rows force height
    };
    for (const Case& c : cases) {
        int w = -1;
        int h = -1;
        gm_fit_within(c.w, c.h, 1280, 720, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    }
}

TEST(FitWithin, HalvesRoundUpWithoutOverflow) {
    int w = 0;
    int h = 0;
    gm_fit_within(3, 2, 1, 1, &w, &h);  // 2*1/3 = 0.67 -> 1
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
    gm_fit_within(4, 2, 3, 3, &w, &h);  // 2*3/4 = 1.5 -> 2
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    gm_fit_within(2000000000, 1999999999, 1280, 720, &w, &h);  // products beyond 32 bits
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 720);
}

std::vector<uint8_t> pixels(std::initializer_list<uint32_t> bgrx) {
    std::vector<uint8_t> out;
    for (uint32_t v : bgrx) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    return out;
}

TEST(BoxDownscale, AveragesBlocks) {
    // 4x2 -> 2x1: each 2x2 block; byte 3 of the source is ignored.
    std::vector<uint8_t> src = pixels({0xFF000000, 0xFF040404, 0x11646464, 0x11C8C8C8,  //
                                       0x00080808, 0x000C0C0C, 0x22646464, 0x22C8C8CA});
    std::vector<uint8_t> dst(2 * 4, 0xAA);
    gm_box_downscale(src.data(), 4, 2, dst.data(), 2, 1);
    EXPECT_EQ(dst, pixels({0x00060606, 0x00969697}));  // (0+4+8+12)/4, B: (100+200+100+202+2)/4
}

TEST(BoxDownscale, UnevenBlocksAndRounding) {
    // 3x1 -> 2x1: column 0 alone, then columns 1 and 2; 1 and 2 average to 2.
    std::vector<uint8_t> src = pixels({0xFF0A1420, 0x00010203, 0x00020304});
    std::vector<uint8_t> dst(2 * 4, 0xAA);
    gm_box_downscale(src.data(), 3, 1, dst.data(), 2, 1);
    EXPECT_EQ(dst, pixels({0x000A1420, 0x00020304}));
}

// Written from the rule itself (a division per block edge) to check the running edges.
std::vector<uint8_t> reference(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh) {
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 4);
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            int64_t y0 = int64_t{y} * sh / dh, y1 = int64_t{y + 1} * sh / dh;
            int64_t x0 = int64_t{x} * sw / dw, x1 = int64_t{x + 1} * sw / dw;
            if (y1 <= y0) y1 = y0 + 1;
            if (x1 <= x0) x1 = x0 + 1;
            uint32_t n = static_cast<uint32_t>((x1 - x0) * (y1 - y0));
            for (int k = 0; k < 3; ++k) {
                uint32_t s = 0;
                for (int64_t yy = y0; yy < y1; ++yy)
                    for (int64_t xx = x0; xx < x1; ++xx) s += src[static_cast<size_t>((yy * sw + xx) * 4 + k)];
                out[static_cast<size_t>((y * dw + x) * 4 + k)] = static_cast<uint8_t>((s + n / 2) / n);
            }
        }
    }
    return out;
}

// Runs check with each shrinking loop this machine has: the SSE2 one, then AVX2.
template <typename F>
void each_loop(F check) {
    const bool has_avx2 = gm_box_downscale_allow_avx2(false);
    {
        SCOPED_TRACE("SSE2 loop");
        check();
    }
    gm_box_downscale_allow_avx2(true);
    if (has_avx2) {
        SCOPED_TRACE("AVX2 loop");
        check();
    }
}

TEST(BoxDownscale, MatchesBlockRuleForManySizes) {
    std::mt19937 rng(7);
    struct Case {
        int sw, sh, dw, dh;
    };
    const Case cases[] = {{192, 108, 128, 72}, {97, 31, 13, 7}, {50, 50, 1, 1},
                          {7, 5, 7, 5},        {5, 3, 11, 9},  // enlarging still stays inside the source
                          {1, 1, 3, 2}};
    each_loop([&] {
        for (const Case& c : cases) {
            std::vector<uint8_t> src(static_cast<size_t>(c.sw) * c.sh * 4);
            for (auto& b : src) b = static_cast<uint8_t>(rng());
            std::vector<uint8_t> dst(static_cast<size_t>(c.dw) * c.dh * 4, 0xAA);
            gm_box_downscale(src.data(), c.sw, c.sh, dst.data(), c.dw, c.dh);
            std::vector<uint8_t> want = reference(src, c.sw, c.sh, c.dw, c.dh);
            EXPECT_EQ(dst, want) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        }
    });
}

TEST(BoxDownscale, LargeBlockMeanStaysExact) {
    // 4200x4200 white into one pixel: 17.6M pixels, beyond what 32-bit sums hold.
    const int side = 4200;
    std::vector<uint8_t> src(static_cast<size_t>(side) * side * 4, 0xFF);
    uint8_t dst[4] = {1, 2, 3, 4};
    gm_box_downscale(src.data(), side, side, dst, 1, 1);
    EXPECT_EQ(dst[0], 0xFF);
    EXPECT_EQ(dst[1], 0xFF);
    EXPECT_EQ(dst[2], 0xFF);
    EXPECT_EQ(dst[3], 0);
}

TEST(BoxDownscale, NonPositiveSizeWritesNothing) {
    std::vector<uint8_t> src(16, 9);
    uint8_t dst[4] = {1, 2, 3, 4};
    gm_box_downscale(src.data(), 0, 2, dst, 1, 1);
    gm_box_downscale(src.data(), 2, 2, dst, 1, 0);
    gm_box_downscale(nullptr, 2, 2, dst, 1, 1);
    EXPECT_EQ(dst[0], 1);
    EXPECT_EQ(dst[3], 4);
}

// Every block sum a block can have, for block shapes up to 256 pixels and with two
// widths and two heights in one picture: the mean is exact for each of them.
TEST(BoxDownscale, EveryBlockSumRoundsExactly) {
    struct Case {
        int sw, sh, dw, dh;
    };
    const Case cases[] = {
        {30, 1500, 20, 1000},    // widths and heights 1 and 2, as 1920x1080 -> 1280x720
        {50, 1400, 20, 400},     // widths 2 and 3, heights 3 and 4
        {3968, 2736, 256, 171},  // widths 15 and 16, height 16: blocks of 240 and 256
        {4080, 1360, 16, 1360},  // rows of 255 pixels
        {4096, 1530, 4096, 6},   // columns of 255 pixels
    };
    each_loop([&] {
        for (const Case& c : cases) {
            std::vector<uint8_t> src(static_cast<size_t>(c.sw) * c.sh * 4, 0);
            std::vector<uint8_t> want(static_cast<size_t>(c.dw) * c.dh * 4, 0);
            std::map<uint32_t, uint32_t> next;  // per block size, the next sum to give a block
            for (int y = 0; y < c.dh; ++y) {
                for (int x = 0; x < c.dw; ++x) {
                    const int x0 = x * c.sw / c.dw, x1 = (x + 1) * c.sw / c.dw;
                    const int y0 = y * c.sh / c.dh, y1 = (y + 1) * c.sh / c.dh;
                    const uint32_t n = static_cast<uint32_t>((x1 - x0) * (y1 - y0));
                    for (int k = 0; k < 3; ++k) {
                        const uint32_t sum = next[n]++ % (255 * n + 1);
                        // Spread the sum over the block: each pixel gets sum / n, the first sum % n one more.
                        uint32_t i = 0;
                        for (int yy = y0; yy < y1; ++yy)
                            for (int xx = x0; xx < x1; ++xx, ++i)
                                src[(static_cast<size_t>(yy) * c.sw + xx) * 4 + k] =
                                    static_cast<uint8_t>(sum / n + (i < sum % n));
                        want[(static_cast<size_t>(y) * c.dw + x) * 4 + k] = static_cast<uint8_t>((sum + n / 2) / n);
                    }
                }
            }
            for (auto [n, given] : next) EXPECT_GT(given, 255 * n) << "not every sum of " << n << " pixels was tried";
            std::vector<uint8_t> dst(want.size(), 0xAA);
            gm_box_downscale(src.data(), c.sw, c.sh, dst.data(), c.dw, c.dh);
            EXPECT_EQ(dst, want) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        }
    });
}

// Outputs of the plain per-pixel loop, hashed, for every size pair the other tests and
// the encoder use: a faster loop must give the same bytes, byte for byte.
uint64_t fnv1a(const std::vector<uint8_t>& v) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : v) h = (h ^ b) * 1099511628211ull;
    return h;
}

std::vector<uint8_t> noise(int w, int h, uint32_t seed) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    uint32_t s = seed;
    for (auto& b : out) {
        s = s * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(s >> 24);
    }
    return out;
}

TEST(BoxDownscale, SameBytesAsThePlainLoop) {
    struct Case {
        int sw, sh, dw, dh;
        uint64_t want;
    };
    const Case cases[] = {
        {4, 2, 2, 1, 0x6e4a16a85e91ba91ull},
        {3, 1, 2, 1, 0x096ebab2e0ccc7d3ull},
        {192, 108, 128, 72, 0x3ccc5a8aedc4d382ull},
        {97, 31, 13, 7, 0x4aaff69a09902d56ull},
        {50, 50, 1, 1, 0x32d7b2657cfd1b8bull},
        {7, 5, 7, 5, 0xc2b20eec4ca3f7fbull},
        {5, 3, 11, 9, 0x057a5c856d8511d4ull},
        {1, 1, 3, 2, 0xbf9582836671aab1ull},
        {1920, 1080, 1280, 720, 0x57084748a3e9767eull},
        {1920, 1200, 1152, 720, 0x6a21e25f238f4942ull},
        {1280, 1080, 853, 720, 0x4899acae46669471ull},
        {4000, 10, 1280, 3, 0x5be151f37a5965b2ull},
        {10000, 1, 1280, 1, 0x65bac71e93f87570ull},
        {1281, 720, 1280, 719, 0xca0d73a7c1fdd368ull},
        {2000, 1125, 1280, 720, 0x6780268227c9d07bull},
        {3, 1000, 2, 720, 0x076c64f099245e3dull},
        {1600, 1200, 960, 720, 0xba108aee918a2efaull},
        {2560, 1440, 1280, 720, 0xfb02ea62edaa2bd3ull},
        {1366, 768, 1280, 720, 0x7375d918c8b86b99ull},
        {641, 479, 320, 240, 0xb608a895c6c01934ull},
    };
    each_loop([&] {
        for (const Case& c : cases) {
            std::vector<uint8_t> src = noise(c.sw, c.sh, static_cast<uint32_t>(c.sw * 31 + c.sh));
            std::vector<uint8_t> dst(static_cast<size_t>(c.dw) * c.dh * 4, 0xAA);
            gm_box_downscale(src.data(), c.sw, c.sh, dst.data(), c.dw, c.dh);
            // Flat white and black pictures reach the largest sums and the zero sums.
            std::vector<uint8_t> white(src.size(), 0xFF), black(src.size(), 0);
            std::vector<uint8_t> dw(dst.size()), db(dst.size());
            gm_box_downscale(white.data(), c.sw, c.sh, dw.data(), c.dw, c.dh);
            gm_box_downscale(black.data(), c.sw, c.sh, db.data(), c.dw, c.dh);
            const uint64_t got = fnv1a(dst) ^ (fnv1a(dw) * 3) ^ (fnv1a(db) * 5);
            EXPECT_EQ(got, c.want) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        }
    });
}

}  // namespace

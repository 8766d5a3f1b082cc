// The decoder thread of received pictures: newest first, refusals from the header,
// a giver that never waits for a decode, and a stop after which nothing shows.
#include "capture/decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "common/messages.h"
#include "support/hostile_jpeg.h"
#include "support/picture_store_test.h"
#include "support/pictures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes encode(int w, int h, uint8_t fill) { return gmtest::solid_jpeg(w, h, fill, fill, fill); }

int published_width() {
    int w = 0, h = 0;
    if (!gm_frames_begin_read(&w, &h)) return 0;
    gm_frames_end_read();
    return w;
}

bool wait_width(int w, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (published_width() != w) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Decoder : public gmtest::PictureStoreTest {};

// While the window holds the store (a long paint), the decoder is stuck publishing its
// picture; pictures given meanwhile are taken at once, each replacing the last, and
// once the paint ends the newest one shows. Bombs are refused from their header on
// the giver's thread and never reach the decoder.
TEST_F(Decoder, GivingNeverWaitsAndTheNewestPictureWins) {
    gm_decoder* d = gm_decoder_start(1280, 720);
    ASSERT_NE(d, nullptr);
    const Bytes first = encode(16, 16, 10);
    ASSERT_EQ(gm_decoder_give(d, first.data(), first.size()), 1);
    ASSERT_TRUE(wait_width(16));

    int w = 0, h = 0;
    ASSERT_NE(gm_frames_begin_read(&w, &h), nullptr);
    std::atomic<bool> given{false};
    const Bytes bomb = gmtest::flat_jpeg(8192, 8192, gmtest::JpegKind::baseline);
    const Bytes progressive = gmtest::flat_jpeg(8192, 8192, gmtest::JpegKind::progressive, 496);
    const Bytes too_wide = gmtest::flat_jpeg(1281, 8, gmtest::JpegKind::baseline);
    std::thread giver([&] {
        for (int i = 0; i < 20; ++i) {
            const Bytes p = encode(24 + 8 * i, 8, static_cast<uint8_t>(i));
            EXPECT_EQ(gm_decoder_give(d, p.data(), p.size()), 1);
            EXPECT_EQ(gm_decoder_give(d, bomb.data(), bomb.size()), 0);
            EXPECT_EQ(gm_decoder_give(d, progressive.data(), progressive.size()), 0);
            EXPECT_EQ(gm_decoder_give(d, too_wide.data(), too_wide.size()), 0);
        }
        given = true;
    });
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!given && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(given) << "a give waited for the decoder";
    gm_frames_end_read();
    giver.join();
    EXPECT_TRUE(wait_width(24 + 8 * 19));
    gm_decoder_stop(d);
    gm_decoder_stop(nullptr);
    EXPECT_EQ(gm_decoder_give(nullptr, first.data(), first.size()), 0);
}

// A stop waits for the decode that runs (here held up by a paint) and nothing is
// published once it has returned.
TEST_F(Decoder, StopWaitsForTheRunningDecodeAndNothingFollows) {
    gm_decoder* d = gm_decoder_start(4096, 2160);
    ASSERT_NE(d, nullptr);
    int w = 0, h = 0;
    const Bytes a = encode(32, 8, 1), b = encode(40, 8, 2);
    ASSERT_EQ(gm_decoder_give(d, a.data(), a.size()), 1);
    ASSERT_TRUE(wait_width(32));
    ASSERT_NE(gm_frames_begin_read(&w, &h), nullptr);
    ASSERT_EQ(gm_decoder_give(d, b.data(), b.size()), 1);
    // Time for the thread to take b and block publishing it; a stop that came first
    // would rightly drop b unseen.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(gm_decoder_give(d, a.data(), a.size()), 1);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        gm_decoder_stop(d);
        stopped = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stopped) << "the stop returned while a decode was still to publish";
    gm_frames_end_read();
    stopper.join();
    const int after = published_width();
    EXPECT_TRUE(after == 32 || after == 40) << after;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(published_width(), after);
}

}  // namespace

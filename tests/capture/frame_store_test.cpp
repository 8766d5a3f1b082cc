#include "capture/frame_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/messages.h"

namespace {

class FrameStore : public ::testing::Test {
protected:
    void SetUp() override {
        q = gm_msgq_create();
        gm_frames_init();
        gm_frames_set_window(q);
    }
    void TearDown() override {
        gm_frames_set_realloc(nullptr);
        gm_frames_free();
        gm_msgq_destroy(q);
    }
    bool write(int w, int h, uint8_t fill, int ok = 1) {
        uint8_t* p = gm_frames_begin_write(w, h);
        if (!p) return false;
        std::memset(p, fill, static_cast<size_t>(w) * h * 4);
        gm_frames_end_write(ok);
        return true;
    }
    size_t new_frames() {
        size_t n = 0;
        gm_msg m{};
        while (gm_msgq_take(q, &m)) n += (m.id == GM_WM_NEW_FRAME && m.arg1 == 0 && m.arg2 == 0);
        return n;
    }
    // The lock is free exactly when another thread can take it at once.
    static bool lock_free() {
        bool got = false;
        std::thread t([&] {
            int w = 0, h = 0;
            if (gm_frames_begin_read(&w, &h)) gm_frames_end_read();
            got = true;
        });
        t.join();
        return got;
    }
    gm_msgq* q = nullptr;
};

TEST_F(FrameStore, BadSizesReturnNullWithoutTheLock) {
    EXPECT_EQ(gm_frames_begin_write(0, 480), nullptr);
    EXPECT_EQ(gm_frames_begin_write(640, 0), nullptr);
    EXPECT_EQ(gm_frames_begin_write(-1, 10), nullptr);
    EXPECT_TRUE(lock_free());
}

void* failing_realloc(void*, size_t) { return nullptr; }

TEST_F(FrameStore, FailedGrowKeepsOldPicture) {
    ASSERT_TRUE(write(4, 2, 7));
    gm_frames_set_realloc(&failing_realloc);
    EXPECT_EQ(gm_frames_begin_write(64, 64), nullptr);
    EXPECT_TRUE(lock_free());
    int w = 0, h = 0;
    const uint8_t* p = gm_frames_begin_read(&w, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 2);
    // The last byte of the old picture: 4 x 2 pixels at 4 bytes make 32, so the index is 31.
    EXPECT_EQ(p[31], 7);
    gm_frames_end_read();
    EXPECT_EQ(gm_frames_capacity(), 32);
    // a smaller picture needs no growth, so it still succeeds
    EXPECT_TRUE(write(2, 2, 1));
}

TEST_F(FrameStore, NoPictureBeforeWriteAndAfterReset) {
    int w = -5, h = -5;
    EXPECT_EQ(gm_frames_begin_read(&w, &h), nullptr);
    // The sizes must be left alone when there is no picture, hence the odd starting values.
    EXPECT_EQ(w, -5);
    ASSERT_TRUE(write(8, 8, 1));
    gm_frames_reset();
    EXPECT_EQ(gm_frames_begin_read(&w, &h), nullptr);
    EXPECT_TRUE(lock_free());
}

TEST_F(FrameStore, OneMessagePerPaint) {
    ASSERT_TRUE(write(8, 8, 1));
    ASSERT_TRUE(write(8, 8, 2));
    EXPECT_EQ(new_frames(), 1u);
    ASSERT_TRUE(write(8, 8, 3));
    // Taking the message from the queue isn't enough to allow another; only gm_frames_painted()
    // does that.
    EXPECT_EQ(new_frames(), 0u);
    gm_frames_painted();
    ASSERT_TRUE(write(8, 8, 4));
    EXPECT_EQ(new_frames(), 1u);
}

TEST_F(FrameStore, ResetClearsTheInFlightFlag) {
    ASSERT_TRUE(write(8, 8, 1));
    gm_frames_reset();
    ASSERT_TRUE(write(8, 8, 2));
    // the old source's message may still be queued; the new source posts its own
    EXPECT_EQ(new_frames(), 2u);
}

TEST_F(FrameStore, FailedWriteKeepsPublishedSizeAndSendsNothing) {
    ASSERT_TRUE(write(6, 4, 1));
    EXPECT_EQ(new_frames(), 1u);
    gm_frames_painted();
    // Larger than the 6 x 4 picture before it, so the buffer has to grow even though the write is
    // then given up.
    ASSERT_TRUE(write(10, 10, 9, /*ok=*/0));
    EXPECT_EQ(new_frames(), 0u);
    int w = 0, h = 0;
    ASSERT_NE(gm_frames_begin_read(&w, &h), nullptr);
    gm_frames_end_read();
    EXPECT_EQ(w, 6);
    EXPECT_EQ(h, 4);
}

TEST_F(FrameStore, CapacityGrowsNeverShrinks) {
    ASSERT_TRUE(write(1920, 1080, 0));
    ASSERT_TRUE(write(640, 480, 0));
    // 1920 x 1080 x 4 bytes; the 640 x 480 picture would need only 1228800. The larger write below
    // raises it to 2560 x 1440 x 4.
    EXPECT_EQ(gm_frames_capacity(), 8294400);
    ASSERT_TRUE(write(2560, 1440, 0));
    EXPECT_EQ(gm_frames_capacity(), 14745600);
}

bool all(const uint8_t* p, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != v) return false;
    return true;
}

// First byte of the published picture, or 0 if there is none, so callers use fills other than 0.
uint8_t front_fill() {
    int w = 0, h = 0;
    const uint8_t* p = gm_frames_begin_read(&w, &h);
    if (!p) return 0;
    const uint8_t v = p[0];
    gm_frames_end_read();
    return v;
}

// A pinned picture is never written: writes go to the other buffer and publish
// from there; with both pinned a write is refused. Pins neither hold the lock nor
// stack on one picture, and a failed write leaves the published picture whole.
TEST_F(FrameStore, PinnedPictureStaysWhileWritesGoElsewhere) {
    int w = 0, h = 0;
    EXPECT_EQ(gm_frames_pin(&w, &h), nullptr) << "nothing published yet";
    ASSERT_TRUE(write(32, 16, 1));
    const uint8_t* a = gm_frames_pin(&w, &h);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 16);
    EXPECT_TRUE(lock_free());
    int w2 = 0, h2 = 0;
    EXPECT_EQ(gm_frames_pin(&w2, &h2), nullptr) << "the same picture twice";
    EXPECT_EQ(w2, 0);

    // 64 x 8 takes as many bytes as 32 x 16, namely 2048, so a write into the pinned buffer would
    // overwrite all of it.
    ASSERT_TRUE(write(64, 8, 2));
    EXPECT_EQ(front_fill(), 2);
    EXPECT_TRUE(all(a, 32 * 16 * 4, 1));
    const uint8_t* b = gm_frames_pin(&w, &h);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(w, 64);
    // The size is tiny and would fit either buffer, so the refusal can only come from the pins.
    EXPECT_EQ(gm_frames_begin_write(8, 8), nullptr) << "both buffers pinned";
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(front_fill(), 2);

    gm_frames_unpin(a);
    uint8_t* c = gm_frames_begin_write(16, 16);
    ASSERT_EQ(c, a) << "the unpinned buffer takes the write";
    std::memset(c, 3, 16 * 16 * 4);
    gm_frames_end_write(0);
    EXPECT_EQ(front_fill(), 2) << "a failed write into the other buffer changes nothing";
    EXPECT_TRUE(all(b, 64 * 8 * 4, 2));
    // Buffer b is still pinned, so this one goes to a and makes it the published buffer, which the
    // check after the unpinning relies on.
    ASSERT_TRUE(write(16, 16, 4));
    EXPECT_EQ(front_fill(), 4);
    gm_frames_unpin(b);
    gm_frames_unpin(nullptr);
    EXPECT_EQ(gm_frames_begin_write(16, 16), a) << "unpinned, writes stay in the published buffer";
    gm_frames_end_write(1);
}

// A picture made outside the store changes places with the store's write buffer: the
// caller gets that buffer back for its next picture, the message is coalesced as for a
// write, a pinned picture is never handed out, and a publish that cannot happen
// changes nothing.
TEST_F(FrameStore, PublishExchangesTheCallersBuffer) {
    auto made = [](int w, int h, uint8_t fill, int64_t* cap) {
        *cap = static_cast<int64_t>(w) * h * 4;
        auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(*cap)));
        std::memset(p, fill, static_cast<size_t>(*cap));
        return p;
    };
    int64_t cap = 0;
    uint8_t* mine = made(8, 4, 7, &cap);
    const uint8_t* const first = mine;
    ASSERT_EQ(gm_frames_publish(&mine, &cap, 8, 4), 1);
    EXPECT_EQ(mine, nullptr) << "the store had no buffer yet";
    EXPECT_EQ(cap, 0);
    EXPECT_EQ(new_frames(), 1u);
    EXPECT_EQ(front_fill(), 7);
    int w = 0, h = 0;
    ASSERT_EQ(gm_frames_begin_read(&w, &h), first);
    gm_frames_end_read();
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 4);

    // A write (which grows, and may move, that buffer) and a second publish: each gets
    // the buffer the other left.
    ASSERT_TRUE(write(16, 16, 9));
    const uint8_t* written = gm_frames_begin_read(&w, &h);
    ASSERT_NE(written, nullptr);
    gm_frames_end_read();
    uint8_t* second = made(4, 4, 5, &cap);
    mine = second;
    ASSERT_EQ(gm_frames_publish(&mine, &cap, 4, 4), 1);
    EXPECT_EQ(mine, written);
    EXPECT_EQ(cap, 16 * 16 * 4) << "the write grew it";
    EXPECT_EQ(new_frames(), 0u) << "one message until the window paints";
    gm_frames_painted();

    // Pinned: the publish goes to the other buffer, and the pinned one stays.
    const uint8_t* pinned = gm_frames_pin(&w, &h);
    ASSERT_EQ(pinned, second);
    std::memset(mine, 6, static_cast<size_t>(cap));
    ASSERT_EQ(gm_frames_publish(&mine, &cap, 16, 16), 1);
    EXPECT_EQ(mine, nullptr) << "the second buffer was never made";
    EXPECT_EQ(front_fill(), 6);
    EXPECT_TRUE(all(pinned, 4 * 4 * 4, 5));
    EXPECT_EQ(new_frames(), 1u);
    const uint8_t* pinned2 = gm_frames_pin(&w, &h);
    ASSERT_NE(pinned2, nullptr);

    int64_t small_cap = 0;
    uint8_t* small = made(2, 2, 1, &small_cap);
    const struct {
        const char* what;
        int w, h;
    } refused[] = {{"both pinned", 2, 2}, {"buffer too small", 3, 2}, {"no width", 0, 2}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        if (std::strcmp(r.what, "both pinned") != 0) gm_frames_unpin(pinned);
        uint8_t* before = small;
        EXPECT_EQ(gm_frames_publish(&small, &small_cap, r.w, r.h), 0);
        EXPECT_EQ(small, before);
        EXPECT_EQ(front_fill(), 6);
        EXPECT_EQ(new_frames(), 0u);
    }
    gm_frames_unpin(pinned2);
    EXPECT_EQ(gm_frames_publish(nullptr, &small_cap, 2, 2), 0);
    std::free(small);
}

// An encoder holding pins for a while beside a fast camera and a painter: what it
// pinned stays whole until it lets go, and nobody waits on it.
TEST_F(FrameStore, PinsHeldAgainstWritersStayWhole) {
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, pins{0};
    std::thread writer([&] {
        // Writes on until a pin was taken too: on a busy machine this thread may be
        // through its 2000 before the pinning one ran at all.
        for (int i = 0; i < 2000 || (pins.load() == 0 && i < 2000000); ++i) {
            const int w = 16 + 8 * (i % 3), h = 8;
            uint8_t* p = gm_frames_begin_write(w, h);
            if (!p) continue;
            std::memset(p, i & 0xFF, static_cast<size_t>(w) * h * 4);
            gm_frames_end_write(1);
        }
        done = true;
    });
    std::thread painter([&] {
        while (!done.load()) {
            int w = 0, h = 0;
            const uint8_t* p = gm_frames_begin_read(&w, &h);
            if (!p) continue;
            if (!all(p, static_cast<size_t>(w) * h * 4, p[0])) ++torn;
            gm_frames_end_read();
        }
    });
    while (!done.load()) {
        int w = 0, h = 0;
        const uint8_t* p = gm_frames_pin(&w, &h);
        if (!p) continue;
        const uint8_t v = p[0];
        std::this_thread::yield();
        if (!all(p, static_cast<size_t>(w) * h * 4, v)) ++torn;
        gm_frames_unpin(p);
        ++pins;
    }
    writer.join();
    painter.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(pins.load(), 0);
}

TEST_F(FrameStore, ConcurrentWritersAndReadersSeeWholePictures) {
    constexpr int kWriters = 3, kFrames = 300;
    std::atomic<int> torn{0};
    std::atomic<bool> done{false};
    std::atomic<size_t> paints{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kFrames; ++i) {
                // Widths run from 16 to 40 and heights from 8 to 16, shifted for each writer, so a
                // size that doesn't belong to the data would also show.
                int w = 16 + 8 * ((i + t) % 4), h = 8 + 4 * (i % 3);
                uint8_t* p = gm_frames_begin_write(w, h);
                if (!p) continue;
                std::memset(p, (t * 37 + i) & 0xFF, static_cast<size_t>(w) * h * 4);
                gm_frames_end_write(1);
            }
        });
    auto reader = [&] {
        while (!done.load()) {
            int w = 0, h = 0;
            const uint8_t* p = gm_frames_begin_read(&w, &h);
            if (!p) continue;
            size_t n = static_cast<size_t>(w) * h * 4;
            for (size_t k = 1; k < n; ++k)
                if (p[k] != p[0]) {
                    ++torn;
                    break;
                }
            gm_frames_end_read();
            gm_frames_painted();
            ++paints;
        }
    };
    std::thread r1(reader), r2(reader);
    // The readers loop until done is set, so the writers are joined first and the readers see
    // traffic to the end.
    for (auto& w : writers) w.join();
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(torn.load(), 0);
    // each paint re-arms at most one message, plus the very first
    size_t n = new_frames();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, paints.load() + 1);
}

}  // namespace

#include "inet/chunks.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes make_frame(size_t len) {
    Bytes f(len);
    for (size_t i = 0; i < len; i++) f[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    return f;
}

Bytes chunk(uint32_t seq, uint32_t offset, uint32_t total, size_t payload, uint8_t fill = 0xAB) {
    Bytes m(GM_CHUNK_HEADER_BYTES + payload, fill);
    gm_frame_chunk_header(m.data(), seq, offset, total);
    return m;
}

// Ties init and free to the scope. frame and size hold the result of the latest push, and frame
// points into the assembler's own buffer, so it must be read before the next push or free.
struct Assembler {
    gm_frame_assembler a;
    const uint8_t* frame = nullptr;
    size_t size = 0;
    Assembler() { gm_frame_assembler_init(&a); }
    ~Assembler() { gm_frame_assembler_free(&a); }
    int push(const Bytes& m) { return gm_frame_assembler_push(&a, m.data(), m.size(), &frame, &size); }
};

std::vector<Bytes> cut(const Bytes& frame, uint32_t seq) {
    std::vector<Bytes> out;
    size_t n = gm_frame_cut<Bytes>(frame.data(), frame.size(), seq, [&](Bytes&& m) { out.push_back(std::move(m)); });
    EXPECT_EQ(n, out.size());
    return out;
}

}  // namespace

TEST(FrameChunks, HeaderIsLittleEndian) {
    uint8_t h[12];
    gm_frame_chunk_header(h, 0x04030201u, 0x0807060Fu, 0xFFEEDDCCu);
    const uint8_t want[12] = {0x01, 0x02, 0x03, 0x04, 0x0F, 0x06, 0x07, 0x08, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(0, memcmp(h, want, 12));
}

TEST(FrameChunks, CutAndReassembleAcrossChunkBoundaries) {
    struct Case {
        size_t len;
        size_t messages;
        size_t last_message;
    } cases[] = {
        {1, 1, 13},
        {65524, 1, 65536},
        {65525, 2, 13},
        {1048576, 17, 12 + 1048576 - 16 * 65524},
        {GM_FRAME_MAX_BYTES, 257, 12 + GM_FRAME_MAX_BYTES - 256 * 65524},
    };
    Assembler as;
    uint32_t seq = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        Bytes frame = make_frame(c.len);
        auto msgs = cut(frame, seq);
        ASSERT_EQ(msgs.size(), c.messages);
        EXPECT_EQ(msgs.back().size(), c.last_message);
        for (size_t i = 0; i < msgs.size(); i++) {
            if (i + 1 < msgs.size()) {
                EXPECT_EQ(msgs[i].size(), 12 + GM_CHUNK_PAYLOAD_MAX);
            }
            uint8_t want[12];
            gm_frame_chunk_header(want, seq, static_cast<uint32_t>(i * GM_CHUNK_PAYLOAD_MAX),
                                  static_cast<uint32_t>(c.len));
            EXPECT_EQ(0, memcmp(msgs[i].data(), want, 12));
            EXPECT_EQ(as.push(msgs[i]), i + 1 == msgs.size() ? 1 : 0) << "message " << i;
        }
        ASSERT_EQ(as.size, c.len);
        EXPECT_EQ(as.frame, as.a.data);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), as.frame));
        seq++;
    }
}

TEST(FrameChunks, NothingIsCutForLengthsNeverSent) {
    uint8_t b = 0;
    int calls = 0;
    auto count = [&](Bytes&&) { calls++; };
    EXPECT_EQ(gm_frame_cut<Bytes>(&b, 0, 1, count), 0u);
    EXPECT_EQ(gm_frame_chunk_count(GM_FRAME_MAX_BYTES + 1), 0u);
    EXPECT_EQ(calls, 0);
}

TEST(FrameAssembler, ShortMessageLeavesFrameInProgress) {
    Assembler as;
    EXPECT_EQ(as.push(chunk(1, 0, 10, 4)), 0);
    EXPECT_EQ(as.push(Bytes(11, 0)), 0);
    EXPECT_EQ(as.a.active, 1u);
    EXPECT_EQ(as.push(chunk(1, 4, 10, 6)), 1);
    EXPECT_EQ(as.size, 10u);
    // Nothing at all is touched by a short message while idle either.
    EXPECT_EQ(as.push(Bytes()), 0);
}

TEST(FrameAssembler, FirstChunkRestartsAndTheNewFrameCompletes) {
    Assembler as;
    EXPECT_EQ(as.push(chunk(1, 0, 100, 50, 0x11)), 0);
    EXPECT_EQ(as.push(chunk(2, 0, 20, 10, 0x22)), 0);
    EXPECT_EQ(as.push(chunk(1, 50, 100, 50, 0x11)), 0);  // the abandoned frame's tail
    EXPECT_EQ(as.a.active, 0u);
    EXPECT_EQ(as.push(chunk(2, 0, 20, 10, 0x22)), 0);
    EXPECT_EQ(as.push(chunk(2, 10, 20, 10, 0x33)), 1);
    ASSERT_EQ(as.size, 20u);
    EXPECT_EQ(as.frame[0], 0x22);
    EXPECT_EQ(as.frame[19], 0x33);
}

TEST(FrameAssembler, TotalLengthLimits) {
    Assembler as;
    EXPECT_EQ(as.push(chunk(1, 0, 10, 2)), 0);
    EXPECT_EQ(as.push(chunk(2, 0, 0, 0)), 0);
    EXPECT_EQ(as.a.active, 0u) << "a refused first chunk drops the frame in progress";
    EXPECT_EQ(as.push(chunk(3, 0, GM_FRAME_MAX_BYTES + 1, 1)), 0);
    EXPECT_EQ(as.a.active, 0u);
    EXPECT_EQ(as.a.capacity, 10u);
    EXPECT_EQ(as.push(chunk(4, 0, GM_FRAME_MAX_BYTES, 1)), 0);
    EXPECT_EQ(as.a.active, 1u);
    EXPECT_EQ(as.a.capacity, GM_FRAME_MAX_BYTES);
}

TEST(FrameAssembler, ChunkThatDoesNotContinueDropsTheFrame) {
    struct Case {
        const char* what;
        Bytes bad;
        bool taken_once;  // a repeat: valid the first time
    } cases[] = {
        {"repeated chunk", chunk(5, 4, 12, 4), true},
        {"missing chunk", chunk(5, 8, 12, 4), false},
        {"other sequence", chunk(6, 4, 12, 4), false},
        {"other total", chunk(5, 4, 13, 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Assembler as;
        ASSERT_EQ(as.push(chunk(5, 0, 12, 4)), 0);
        if (c.taken_once) {
            ASSERT_EQ(as.push(c.bad), 0);
            ASSERT_EQ(as.a.active, 1u);
        }
        EXPECT_EQ(as.push(c.bad), 0);
        EXPECT_EQ(as.a.active, 0u);
        // The rest of the dropped frame is ignored ...
        EXPECT_EQ(as.push(chunk(5, 8, 12, 4)), 0);
        EXPECT_EQ(as.push(chunk(5, 4, 12, 8)), 0);
        // ... and the next first chunk is taken again.
        EXPECT_EQ(as.push(chunk(9, 0, 3, 3)), 1);
        EXPECT_EQ(as.size, 3u);
    }
    Assembler idle;
    EXPECT_EQ(idle.push(chunk(1, 4, 12, 4)), 0) << "continuation with nothing in progress";
    EXPECT_EQ(idle.a.data, nullptr);
}

TEST(FrameAssembler, PayloadRunningPastTheEndDropsTheFrame) {
    Assembler as;
    EXPECT_EQ(as.push(chunk(1, 0, 4, 5)), 0);
    EXPECT_EQ(as.a.active, 0u);
    EXPECT_EQ(as.push(chunk(1, 0, 10, 6)), 0);
    EXPECT_EQ(as.push(chunk(1, 6, 10, 5)), 0);
    EXPECT_EQ(as.a.active, 0u);
    EXPECT_EQ(as.push(chunk(1, 6, 10, 4)), 0) << "the tail of the dropped frame";
}

TEST(FrameAssembler, EmptyFirstPayloadLateChunkAndBufferReuse) {
    Assembler as;
    EXPECT_EQ(as.push(chunk(1, 0, 8, 0)), 0);
    EXPECT_EQ(as.a.active, 1u);
    EXPECT_EQ(as.a.received, 0u);
    EXPECT_EQ(as.push(chunk(1, 0, 8, 8, 0x44)), 1) << "a new first chunk restarts it";
    EXPECT_EQ(as.push(chunk(1, 4, 8, 4)), 0) << "late chunk of a completed frame";
    EXPECT_EQ(as.a.active, 0u);

    const uint8_t* big = as.a.data;
    EXPECT_EQ(as.push(chunk(2, 0, 3, 3, 0x55)), 1);
    EXPECT_EQ(as.a.capacity, 8u);
    EXPECT_EQ(as.frame, big);
    EXPECT_EQ(as.size, 3u);
    EXPECT_EQ(as.frame[2], 0x55);
}

TEST(FrameAssembler, FreeLeavesItReusable) {
    Assembler as;
    EXPECT_EQ(as.push(chunk(1, 0, 8, 4)), 0);
    gm_frame_assembler_free(&as.a);
    EXPECT_EQ(as.a.data, nullptr);
    EXPECT_EQ(as.a.capacity, 0u);
    EXPECT_EQ(as.a.active, 0u);
    EXPECT_EQ(as.push(chunk(1, 4, 8, 4)), 0);
    EXPECT_EQ(as.push(chunk(2, 0, 2, 2)), 1);
}

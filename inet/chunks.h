#pragma once
// Frames on the "frames" data channel: each JPEG travels as chunks of a 12-byte
// little-endian header (sequence, offset, total length) and up to 65524 payload
// bytes, so that no message exceeds 65536 bytes. The receiver puts them together
// again, relying on the channel's reliable in-order delivery.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

constexpr size_t GM_CHUNK_HEADER_BYTES = 12;
constexpr size_t GM_CHUNK_PAYLOAD_MAX = 65524;
constexpr size_t GM_FRAME_MAX_BYTES = 16777216;
// The largest picture a frame holds: the host fits its camera's picture within it.
constexpr int GM_FRAME_MAX_W = 1280;
constexpr int GM_FRAME_MAX_H = 720;

// One per receiving channel; the owner serialises every call on a record.
struct gm_frame_assembler {
    uint8_t* data;  // grown to the largest frame seen, never shrunk
    size_t capacity;
    uint32_t seq;  // frame in progress
    uint32_t total;
    uint32_t received;  // also the offset the next chunk must carry
    uint32_t active;
};

void gm_frame_chunk_header(uint8_t out[12], uint32_t seq, uint32_t offset, uint32_t total);

void gm_frame_assembler_init(gm_frame_assembler* a);
void gm_frame_assembler_free(gm_frame_assembler* a);

// 1 when msg completes a frame: *frame is the record's own buffer, valid until the
// next push or free, and *size its length. 0 otherwise, outputs untouched.
int gm_frame_assembler_push(gm_frame_assembler* a, const uint8_t* msg, size_t len, const uint8_t** frame, size_t* size);

// Number of chunk messages a frame of len bytes takes; 0 for a length that is
// never sent (0 or above GM_FRAME_MAX_BYTES).
size_t gm_frame_chunk_count(size_t len);

// Cuts one frame into chunk messages and hands each to send(Msg&&) in order.
// Msg is any byte container with a size constructor and data() (std::vector of
// uint8_t or std::byte). Returns the number of messages handed on.
template <class Msg, class Send>
size_t gm_frame_cut(const uint8_t* frame, size_t len, uint32_t seq, Send&& send) {
    size_t count = gm_frame_chunk_count(len);
    size_t offset = 0;
    for (size_t i = 0; i < count; i++) {
        size_t n = len - offset < GM_CHUNK_PAYLOAD_MAX ? len - offset : GM_CHUNK_PAYLOAD_MAX;
        Msg msg(GM_CHUNK_HEADER_BYTES + n);
        auto* out = reinterpret_cast<uint8_t*>(msg.data());
        gm_frame_chunk_header(out, seq, static_cast<uint32_t>(offset), static_cast<uint32_t>(len));
        std::memcpy(out + GM_CHUNK_HEADER_BYTES, frame + offset, n);
        send(std::move(msg));
        offset += n;
    }
    return count;
}

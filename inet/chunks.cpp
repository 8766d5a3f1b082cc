#include "inet/chunks.h"

#include <cstdlib>

namespace {

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void gm_frame_chunk_header(uint8_t out[12], uint32_t seq, uint32_t offset, uint32_t total) {
    put32(out, seq);
    put32(out + 4, offset);
    put32(out + 8, total);
}

void gm_frame_assembler_init(gm_frame_assembler* a) { *a = gm_frame_assembler{}; }

void gm_frame_assembler_free(gm_frame_assembler* a) {
    std::free(a->data);
    *a = gm_frame_assembler{};
}

int gm_frame_assembler_push(gm_frame_assembler* a, const uint8_t* msg, size_t len, const uint8_t** frame,
                            size_t* size) {
    if (len < GM_CHUNK_HEADER_BYTES) return 0;
    uint32_t seq = get32(msg);
    uint32_t offset = get32(msg + 4);
    uint32_t total = get32(msg + 8);

    size_t room;
    if (offset == 0) {
        a->active = 0;
        if (total == 0 || total > GM_FRAME_MAX_BYTES) return 0;
        if (a->capacity < total) {
            auto* grown = static_cast<uint8_t*>(std::realloc(a->data, total));
            if (!grown) return 0;
            a->data = grown;
            a->capacity = total;
        }
        a->seq = seq;
        a->total = total;
        a->received = 0;
        a->active = 1;
        room = total;
    } else {
        if (!a->active || seq != a->seq || total != a->total || offset != a->received) {
            a->active = 0;
            return 0;
        }
        room = a->total - offset;
    }

    size_t n = len - GM_CHUNK_HEADER_BYTES;
    if (n > room) {
        a->active = 0;
        return 0;
    }
    if (n) std::memcpy(a->data + offset, msg + GM_CHUNK_HEADER_BYTES, n);
    a->received += static_cast<uint32_t>(n);
    if (a->received >= a->total) {
        a->active = 0;
        *frame = a->data;
        *size = a->total;
        return 1;
    }
    return 0;
}

size_t gm_frame_chunk_count(size_t len) {
    if (len == 0 || len > GM_FRAME_MAX_BYTES) return 0;
    return (len + GM_CHUNK_PAYLOAD_MAX - 1) / GM_CHUNK_PAYLOAD_MAX;
}

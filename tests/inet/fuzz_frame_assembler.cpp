// Feeds the input as a run of messages: each begins with a 2-byte length. The
// assembler's invariants must hold after every push.
#include "inet/chunks.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gm_frame_assembler a;
    gm_frame_assembler_init(&a);
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t len = static_cast<size_t>(data[pos] | data[pos + 1] << 8);
        pos += 2;
        if (len > size - pos) len = size - pos;
        const uint8_t* frame = nullptr;
        size_t got = 0;
        int done = gm_frame_assembler_push(&a, data + pos, len, &frame, &got);
        if (done && (frame != a.data || got == 0 || got > a.capacity)) std::abort();
        if (!done && (frame || got)) std::abort();
        if (a.active && !(a.received < a.total && a.total <= a.capacity)) std::abort();
        if (a.capacity > GM_FRAME_MAX_BYTES) std::abort();
        pos += len;
    }
    gm_frame_assembler_free(&a);
    return 0;
}

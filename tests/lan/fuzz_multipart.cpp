// The multipart reader fed arbitrary bytes in pieces whose sizes come from the
// input: delivered parts lie inside the buffer and the buffer stays bounded.
#include "lan/http_wire.h"

#include <cstdlib>

namespace {
void on_part(void* user, const uint8_t* data, size_t len) {
    auto* mp = static_cast<gm_multipart*>(user);
    if (len == 0 || data < mp->buf || data + len > mp->buf + mp->len) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte picks the piece size, so splits at every place get tried.
    const size_t piece = static_cast<size_t>(data[0] % 17) + 1;
    data++;
    size--;
    gm_multipart mp;
    if (gm_multipart_init(&mp, "gmframe") != 1) std::abort();
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        if (gm_multipart_feed(&mp, data + at, n, on_part, &mp) != 0) break;
        if (mp.len > mp.cap || mp.cap > GM_MULTIPART_BODY_LIMIT || mp.state < 0 || mp.state > 2) std::abort();
    }
    gm_multipart_free(&mp);
    return 0;
}

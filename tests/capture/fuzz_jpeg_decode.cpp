// Feeds the decoder raw input, and a valid JPEG edited by the input: TurboJPEG
// itself carries no coverage feedback, so raw bytes alone rarely get past the
// first marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"

namespace {

std::vector<uint8_t> make_seed() {
    std::vector<uint8_t> seed;
    const int w = 48, h = 32;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 31 + i / 7);
    void* out = nullptr;
    size_t len = 0;
    if (gm_jpeg_encode(px.data(), w, h, 0.6f, &out, &len)) {
        const auto* p = static_cast<const uint8_t*>(out);
        seed.assign(p, p + len);
        std::free(out);
    }
    return seed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> seed = [] {
        gm_frames_init();
        gm_jpeg_init();
        return make_seed();
    }();
    gm_decode_to_frames(data, size);
    if (seed.empty() || size < 1) return 0;

    // First byte: how much of the edited file to keep; then (offset, value) triples.
    std::vector<uint8_t> edited = seed;
    for (size_t i = 1; i + 2 < size; i += 3) edited[((data[i] << 8) | data[i + 1]) % edited.size()] = data[i + 2];
    const size_t keep = data[0] == 0xFF ? edited.size() : edited.size() * (data[0] + 1) / 256;
    gm_decode_to_frames(edited.data(), keep);
    return 0;
}

// A good picture for the tests that hand pictures to a receiver: one colour, made by our
// own encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capture/jpeg_codec.h"

namespace gmtest {

// A w x h picture of one colour (B, G, R) as our encoder makes it; empty if it refuses.
inline std::vector<uint8_t> solid_jpeg(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
    }
    void* out = nullptr;
    size_t len = 0;
    if (!gm_jpeg_encode(px.data(), w, h, 0.8f, &out, &len)) return {};
    std::vector<uint8_t> jpeg(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + len);
    std::free(out);
    return jpeg;
}

}  // namespace gmtest

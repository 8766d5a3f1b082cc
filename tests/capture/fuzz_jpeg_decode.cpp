#include <cstddef>
#include <cstdint>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int ready = [] {
        gm_frames_init();
        return gm_wic_init();
    }();
    if (!ready) return 0;
    gm_decode_to_frames(data, size);
    return 0;
}

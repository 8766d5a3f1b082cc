#include "pake/random.h"

#include "common/random.h"

std::vector<uint8_t> gm_random_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    if (!gm_random_fill(out.data(), n)) return {};
    return out;
}

int gm_rng_callback(void*, unsigned char* out, size_t n) { return gm_random_fill(out, n) ? 0 : -1; }

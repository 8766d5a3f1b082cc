/*
 * Runs one getrandom loop for both entry points: it fills the whole buffer or fails, which becomes
 * an empty vector in one and -1 in the other.
 */
#include "pake/random.h"

#include <sys/random.h>

#include <cerrno>

namespace {

bool fill_random(unsigned char* out, size_t n) {
    while (n > 0) {
        // Flags 0 waits for the kernel generator to be seeded at boot.
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Large requests may come back short; keep asking for the rest.
        out += got;
        n -= size_t(got);
    }
    return true;
}

}  // namespace

std::vector<uint8_t> gm_random_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    if (!fill_random(out.data(), n)) return {};
    return out;
}

int gm_rng_callback(void*, unsigned char* out, size_t n) { return fill_random(out, n) ? 0 : -1; }

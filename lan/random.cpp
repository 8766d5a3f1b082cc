#include "lan/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

int gm_random_bytes(void* out, size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        const ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        // Short reads happen for large requests or when a signal lands; ask for the rest.
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 1;
}

uint32_t gm_random32(void*) {
    uint32_t v = 0;
    if (!gm_random_bytes(&v, sizeof v)) std::abort();
    return v;
}

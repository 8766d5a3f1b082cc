#include "common/random.h"

#include <sys/random.h>

#include <cerrno>

int gm_random_fill(void* out, size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        const ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        // Large requests and signals cut a read short; ask for the rest.
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 1;
}

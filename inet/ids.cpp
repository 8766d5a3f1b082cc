#include "inet/ids.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Largest accepted draws: 9 * 477218588 - 1 and 10 * 429496729 - 1, so that every
// digit has the same number of 32-bit values behind it.
constexpr uint32_t kFirstDigitMax = 4294967291u;
constexpr uint32_t kDigitMax = 4294967289u;

uint32_t draw(gm_random_fn random, void* user, uint32_t max) {
    uint32_t r;
    do {
        r = random(user);
    } while (r > max);
    return r;
}

}  // namespace

void gm_inet_make_name(char out[64], const char* first, const char* second) {
    char scratch[512];
    int n = std::snprintf(scratch, sizeof scratch, "%s - %s", first ? first : "", second ? second : "");
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len >= sizeof scratch) len = sizeof scratch - 1;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(scratch[i]);
        if (c == '.' || c == '\\' || (c >= 0x01 && c <= 0x1F)) scratch[i] = ' ';
    }
    len = gm_utf8_cut_len(scratch, len, GM_INET_NAME_MAX);
    std::memcpy(out, scratch, len);
    out[len] = '\0';
}

void gm_inet_gen_id(char out[10], gm_random_fn random, void* user) {
    out[0] = static_cast<char>('1' + draw(random, user, kFirstDigitMax) % 9);
    for (int i = 1; i < 9; ++i) out[i] = static_cast<char>('0' + draw(random, user, kDigitMax) % 10);
    out[9] = '\0';
}

void gm_inet_computer_name(char out[64]) {
    char host[HOST_NAME_MAX + 2] = {};
    size_t len = 0;
    if (gethostname(host, sizeof host - 1) == 0) {
        host[sizeof host - 1] = '\0';
        len = std::strcspn(host, ".");
    }
    if (len == 0) {
        std::memcpy(out, "PC", 3);
        return;
    }
    len = gm_utf8_cut_len(host, len, GM_INET_NAME_MAX);
    std::memcpy(out, host, len);
    out[len] = '\0';
    if (len == 0) std::memcpy(out, "PC", 3);
}

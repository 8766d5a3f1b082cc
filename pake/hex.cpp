/*
 * Converts bytes to hex text and back at two characters per byte; decoding passes each character
 * through nibble, whose -1 rejects the whole text, so no partly decoded result gets out.
 */
#include "pake/hex.h"

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string gm_hex_encode(const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    out.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0x0f];
    }
    return out;
}

std::vector<uint8_t> gm_hex_decode(const std::string& text) {
    if (text.empty() || text.size() % 2 != 0) return {};
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        // hi and lo stay int so that -1 survives until the check; "7f" gives 7 and 15, stored as
        // 127.
        int hi = nibble(text[2 * i]);
        int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return {};
        out[i] = uint8_t(hi << 4 | lo);
    }
    return out;
}

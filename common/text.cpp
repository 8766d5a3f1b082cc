#include "common/text.h"

#include <cstring>

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

size_t gm_utf8_cut_len(const char* text, size_t len, size_t max) {
    if (len <= max) return len;
    for (size_t i = max; i >= 1; --i) {
        if (!is_continuation(text[i])) return i;
    }
    return 0;
}

void gm_utf8_copy(char* dst, size_t cap, const char* src) {
    if (!src) src = "";
    gm_utf8_copy_n(dst, cap, src, std::strlen(src));
}

void gm_utf8_copy_n(char* dst, size_t cap, const char* src, size_t len) {
    const size_t n = gm_utf8_cut_len(src, len, cap - 1);
    std::memmove(dst, src, n);
    dst[n] = '\0';
}

int gm_utf8_valid(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        const unsigned c = *p++;
        if (c < 0x80) continue;
        int more;
        unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                lo = 0xA0;  // overlong
            else if (c == 0xED)
                hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                lo = 0x90;  // overlong
            else if (c == 0xF4)
                hi = 0x8F;  // above U+10FFFF
        } else {
            return 0;  // a continuation byte, an overlong lead or no lead at all
        }
        for (int i = 0; i < more; ++i, ++p, lo = 0x80, hi = 0xBF) {
            if (*p < lo || *p > hi) return 0;  // also stops at the NUL
        }
    }
    return 1;
}

int gm_pin_valid(const char* text) { return text && gm_pin_valid_n(text, std::strlen(text)); }

int gm_pin_valid_n(const char* text, size_t len) {
    if (!text || len != 6) return 0;
    for (size_t i = 0; i < 6; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
    }
    return 1;
}

int gm_inet_parse_id(const char* text, char out[10]) {
    out[0] = '\0';
    if (!text) return 0;
    int n = 0;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            if (n == 9) {
                out[0] = '\0';
                return 0;
            }
            out[n++] = c;
        } else if (c != '\t' && c != ' ' && c != '-') {
            out[0] = '\0';
            return 0;
        }
    }
    if (n != 9 || out[0] == '0') {
        out[0] = '\0';
        return 0;
    }
    out[9] = '\0';
    return 1;
}

void gm_inet_format_id(const char* id, char* out) {
    size_t o = 0;
    for (int i = 0; i < 9 && id[i]; ++i) {
        if (i == 3 || i == 6) out[o++] = ' ';
        out[o++] = id[i];
    }
    out[o] = '\0';
}

int gm_inet_secret_valid(const char* text) {
    if (!text) return 0;
    size_t n = 0;
    for (; text[n]; ++n) {
        if (n >= 64) return 0;
        char c = text[n];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return n == 64 ? 1 : 0;
}

#include "pake/sha256.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kInitialHash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since a shift by 32 is undefined; the calls here use 2 to 25.
constexpr uint32_t rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

void gm_sha256_block(uint32_t h[8], const uint8_t block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
               uint32_t(block[4 * i + 3]);
    }
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRoundConstants[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

}  // namespace

void gm_sha256_init(Sha256& s) {
    std::memcpy(s.h, kInitialHash, sizeof s.h);
    s.fill = 0;
    s.total = 0;
}

// fill stays below 64 between calls. With fill 60 and n 10, 4 bytes complete the block, it is
// mixed in, and the other 6 start the next. With n 0 data is not read and may be null.
void gm_sha256_update(Sha256& s, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    s.total += n;
    while (n > 0) {
        size_t take = std::min<size_t>(n, 64 - s.fill);
        std::memcpy(s.block + s.fill, p, take);
        s.fill += take;
        p += take;
        n -= take;
        if (s.fill == 64) {
            gm_sha256_block(s.h, s.block);
            s.fill = 0;
        }
    }
}

gm_sha256_digest gm_sha256_final(Sha256& s) {
    // Taken before the padding, because those updates also add to total. For a 3-byte message this
    // is 24; 0x80, 52 zeros and the 8 length bytes then make exactly 64. A fill above 55 carries
    // the padding into a second block.
    const uint64_t bits = s.total * 8;
    const uint8_t one = 0x80, zero = 0x00;
    gm_sha256_update(s, &one, 1);
    while (s.fill != 56) gm_sha256_update(s, &zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
    gm_sha256_update(s, len, 8);
    gm_sha256_digest out;
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = uint8_t(s.h[i] >> 24);
        out[4 * i + 1] = uint8_t(s.h[i] >> 16);
        out[4 * i + 2] = uint8_t(s.h[i] >> 8);
        out[4 * i + 3] = uint8_t(s.h[i]);
    }
    return out;
}

gm_sha256_digest gm_sha256(const void* data, size_t n) {
    Sha256 s;
    std::memcpy(s.h, kInitialHash, sizeof s.h);
    s.fill = 0;
    s.total = 0;
    gm_sha256_update(s, data, n);
    return gm_sha256_final(s);
}

gm_sha256_digest gm_hmac_sha256(const void* key, size_t key_len, const void* data, size_t data_len) {
    uint8_t k0[64] = {};
    if (key_len <= 64) {
        if (key_len) std::memcpy(k0, key, key_len);
    } else {
        gm_sha256_digest kd = gm_sha256(key, key_len);
        std::memcpy(k0, kd.data(), kd.size());
    }
    uint8_t pad[64];
    Sha256 s;

    for (int i = 0; i < 64; ++i) pad[i] = k0[i] ^ 0x36;
    std::memcpy(s.h, kInitialHash, sizeof s.h);
    s.fill = 0;
    s.total = 0;
    gm_sha256_update(s, pad, 64);
    gm_sha256_update(s, data, data_len);
    gm_sha256_digest inner = gm_sha256_final(s);

    for (int i = 0; i < 64; ++i) pad[i] = k0[i] ^ 0x5c;
    std::memcpy(s.h, kInitialHash, sizeof s.h);
    s.fill = 0;
    s.total = 0;
    gm_sha256_update(s, pad, 64);
    gm_sha256_update(s, inner.data(), inner.size());
    return gm_sha256_final(s);
}

std::vector<uint8_t> gm_hkdf_sha256_expand(const gm_sha256_digest& prk, const std::string& info, size_t out_len) {
    std::vector<uint8_t> out;
    if (out_len == 0) return out;
    out.reserve(out_len + 32);
    std::vector<uint8_t> msg;
    msg.reserve(32 + info.size() + 1);
    gm_sha256_digest t{};
    for (unsigned i = 1; out.size() < out_len; ++i) {
        msg.clear();
        if (i > 1) msg.insert(msg.end(), t.begin(), t.end());
        msg.insert(msg.end(), info.begin(), info.end());
        msg.push_back(uint8_t(i));
        t = gm_hmac_sha256(prk.data(), prk.size(), msg.data(), msg.size());
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(out_len);
    return out;
}

std::vector<uint8_t> gm_hkdf_sha256(const std::vector<uint8_t>& ikm, const std::string& info, size_t out_len) {
    if (out_len == 0) return {};
    // An absent salt is a string of hash-length zeros.
    const uint8_t salt[32] = {};
    gm_sha256_digest prk = gm_hmac_sha256(salt, sizeof salt, ikm.data(), ikm.size());
    return gm_hkdf_sha256_expand(prk, info, out_len);
}

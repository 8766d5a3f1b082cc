// SHA-256, HMAC-SHA256 and HKDF-SHA256 for the PIN key exchange.
// Our own code on purpose: the curve library is used only for big integers and points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Incremental hashing state; a plain value owned by one caller at a time.
struct Sha256 {
    uint32_t h[8];
    uint8_t block[64];
    uint64_t fill;   // bytes waiting in block, 0..63 between calls
    uint64_t total;  // bytes absorbed since init
};

using gm_sha256_digest = std::array<uint8_t, 32>;

void gm_sha256_init(Sha256& s);
void gm_sha256_update(Sha256& s, const void* data, size_t n);
// Completes the message; the state is spent afterwards.
gm_sha256_digest gm_sha256_final(Sha256& s);
gm_sha256_digest gm_sha256(const void* data, size_t n);

gm_sha256_digest gm_hmac_sha256(const void* key, size_t key_len, const void* data, size_t data_len);

// HKDF with an absent salt. Keep out_len <= 255 * 32.
std::vector<uint8_t> gm_hkdf_sha256(const std::vector<uint8_t>& ikm, const std::string& info, size_t out_len);
// The expand half on its own, for a caller that already holds a pseudo-random key.
std::vector<uint8_t> gm_hkdf_sha256_expand(const gm_sha256_digest& prk, const std::string& info, size_t out_len);

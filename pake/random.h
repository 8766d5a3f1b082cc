// The system random source in the shapes the key exchange takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Exactly n bytes, or an empty vector when the generator fails, so a caller can
// never mistake a zero-filled buffer for randomness.
std::vector<uint8_t> gm_random_bytes(size_t n);

// Random source for mbedTLS (f_rng shape): 0 on success, non-zero when the
// generator failed so that the asking operation fails too.
int gm_rng_callback(void* unused, unsigned char* out, size_t n);

#pragma once
// The system's cryptographic random source (getrandom(2)), the one every random
// value of the program comes from: PINs, internet IDs and secrets, key-exchange
// scalars. Safe on any thread.
#include <cstddef>
#include <cstdint>

// The shape of random source the PIN and ID generators take: one unsigned 32-bit
// value, every value equally likely; `user` is the caller's pointer.
using gm_random_fn = uint32_t (*)(void* user);

// Fills len bytes, retrying interrupted and short reads; 1 on success, 0 when the
// system generator fails (out is then not to be used).
int gm_random_fill(void* out, size_t len);

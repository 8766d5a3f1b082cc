#pragma once
// The system's cryptographic random source, in the shape the PIN and ID
// generators take.
#include <cstddef>
#include <cstdint>

// One value from getrandom(2); `user` is not used. Never fails: the PIN and ID
// generators have no failure path, so a generator that cannot deliver ends the
// program rather than hand out a guessable value.
uint32_t gm_random32(void* user);

// Fills len bytes; 1 on success, 0 when the system generator fails.
int gm_random_bytes(void* out, size_t len);

#pragma once
// The random source the sharing code hands to the PIN and ID generators.
#include <cstdint>

#include "common/random.h"

// One value from the system generator; `user` is not used. Never fails: the PIN and
// ID generators have no failure path, so a generator that cannot deliver ends the
// program rather than hand out a guessable value.
uint32_t gm_random32(void* user);

#pragma once
// Internet IDs, secrets and share names: stateless text helpers over
// NUL-terminated byte strings and caller buffers; safe on any thread.
#include <cstddef>
#include <cstdint>

#include "common/text.h"  // the UTF-8 cut, the ID form and the secret check

// The longest share name, in bytes; the service keeps a host's name to it as well.
constexpr size_t GM_INET_NAME_MAX = 63;

// Returns a uniformly distributed 32-bit value; `user` is the caller's pointer.
using gm_random_fn = uint32_t (*)(void* user);

// out: "<first> - <second>" with '.', '\' and 0x01-0x1F blanked, cut to 63 bytes
// without splitting a UTF-8 character. Either part may be null.
void gm_inet_make_name(char out[64], const char* first, const char* second);

// out: 9 digits, the first not '0', every digit value equally likely.
void gm_inet_gen_id(char out[10], gm_random_fn random, void* user);

// This computer's name for the share name: the host name up to its first '.',
// or "PC" when it cannot be read or is empty.
void gm_inet_computer_name(char out[64]);

#pragma once
// Internet IDs, secrets and share names: stateless text helpers over
// NUL-terminated byte strings and caller buffers; safe on any thread.
#include <cstddef>
#include <cstdint>

// Returns a uniformly distributed 32-bit value; `user` is the caller's pointer.
using gm_random_fn = uint32_t (*)(void* user);

// out: "<first> - <second>" with '.', '\' and 0x01-0x1F blanked, cut to 63 bytes
// without splitting a UTF-8 character. Either part may be null.
void gm_inet_make_name(char out[64], const char* first, const char* second);

// out: 9 digits, the first not '0', every digit value equally likely.
void gm_inet_gen_id(char out[10], gm_random_fn random, void* user);

// 1 and the 9-digit normal form when text holds exactly 9 digits (first not '0')
// among blanks, tabs and '-'; else 0 and out = "".
int gm_inet_parse_id(const char* text, char out[10]);

// "123 456 789"; out holds at least 12 bytes. Not validated: shorter text is grouped
// as far as it goes, characters after the ninth are ignored.
void gm_inet_format_id(const char* id, char* out);

// 1 for exactly 64 characters of 0-9 and a-f.
int gm_inet_secret_valid(const char* text);

// This computer's name for the share name: the host name up to its first '.',
// or "PC" when it cannot be read or is empty.
void gm_inet_computer_name(char out[64]);

// Length to keep of `len` bytes so that at most `max` remain and no UTF-8 character
// is split; 0 when bytes max down to 1 are all continuation bytes.
size_t gm_utf8_cut_len(const char* text, size_t len, size_t max);

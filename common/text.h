#pragma once
// Text forms several subsystems share: the UTF-8 cut and the internet ID and secret
// checks the settings, the window and the sharing code all apply. Stateless, over
// NUL-terminated byte strings and caller buffers; safe on any thread.
#include <cstddef>

// Length to keep of `len` bytes so that at most `max` remain and no UTF-8 character
// is split; 0 when bytes max down to 1 are all continuation bytes.
size_t gm_utf8_cut_len(const char* text, size_t len, size_t max);

// 1 when the NUL-terminated text is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
int gm_utf8_valid(const char* text);

// 1 and the 9-digit normal form when text holds exactly 9 digits (first not '0')
// among blanks, tabs and '-'; else 0 and out = "".
int gm_inet_parse_id(const char* text, char out[10]);

// 1 for exactly 64 characters of 0-9 and a-f.
int gm_inet_secret_valid(const char* text);

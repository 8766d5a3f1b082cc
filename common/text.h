#pragma once
// Text forms several subsystems share: the UTF-8 cut and copy, the PIN form and the
// internet ID and secret checks the settings, the window and the sharing code all apply. Stateless, over
// NUL-terminated byte strings and caller buffers; safe on any thread.
#include <cstddef>

// Length to keep of `len` bytes so that at most `max` remain and no UTF-8 character
// is split; 0 when bytes max down to 1 are all continuation bytes.
size_t gm_utf8_cut_len(const char* text, size_t len, size_t max);

// Copies src (null reads as "") into dst of cap bytes (cap >= 1): at most cap - 1 bytes,
// cut so that no UTF-8 character is split, always NUL-terminated.
void gm_utf8_copy(char* dst, size_t cap, const char* src);
// The same for the first len bytes of src, which need not be NUL-terminated.
void gm_utf8_copy_n(char* dst, size_t cap, const char* src, size_t len);

// 1 when the NUL-terminated text is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
int gm_utf8_valid(const char* text);

// 1 for a PIN: exactly 6 ASCII digits (null is none).
int gm_pin_valid(const char* text);
// The same for the first len bytes of text.
int gm_pin_valid_n(const char* text, size_t len);

// 1 and the 9-digit normal form when text holds exactly 9 digits (first not '0')
// among blanks, tabs and '-'; else 0 and out = "".
int gm_inet_parse_id(const char* text, char out[10]);

// "123 456 789"; out holds at least 12 bytes. Not validated: shorter text is grouped
// as far as it goes, characters after the ninth are ignored.
void gm_inet_format_id(const char* id, char* out);

// 1 for exactly 64 characters of 0-9 and a-f.
int gm_inet_secret_valid(const char* text);

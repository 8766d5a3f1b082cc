#pragma once
// The PIN page served for "/", generated at build time from pin_page.html.
#include <cstddef>

extern const unsigned char gm_pin_page[];
extern const size_t gm_pin_page_len;

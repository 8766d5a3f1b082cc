// Hexadecimal text in which key-exchange values travel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Lower-case, high nibble first.
std::string gm_hex_encode(const void* data, size_t n);
// Accepts either case; empty on odd or zero length or any non-hex character.
std::vector<uint8_t> gm_hex_decode(const std::string& text);

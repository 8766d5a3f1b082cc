#pragma once
// Size fitting and box-filter shrinking for pictures sent over the internet.
// Pixels are B,G,R,X, rows top-down, each row exactly width*4 bytes.
#include <cstdint>

// Largest size of the source's aspect within max_w x max_h; never enlarges.
void gm_fit_within(int w, int h, int max_w, int max_h, int* out_w, int* out_h);

// Each destination pixel is the rounded mean of its block of source pixels; byte 3
// is 0. Does nothing when a size is below 1 or a buffer is null.
void gm_box_downscale(const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w, int dst_h);

// For tests of both loops: false keeps to the SSE2 one on a machine with AVX2.
// Returns whether the machine has the AVX2 loop at all.
bool gm_box_downscale_allow_avx2(bool allow);

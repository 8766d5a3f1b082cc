#pragma once
// The program's picture codec: JPEG files to and from the frame store's
// B,G,R,X top-down pixels.
#include <cstddef>
#include <cstdint>

// Codec start and end for the whole program; 1 when the codec is usable.
int gm_jpeg_init();
void gm_jpeg_free();

// Decodes a JPEG straight into the frame store and publishes it: 1, else 0.
// Pictures larger than 8192 in either direction are refused.
int gm_decode_to_frames(const void* data, size_t len);

// Encodes width x height B,G,R,X pixels (X ignored, stride width*4) at quality
// 0..1 with 4:2:0 chroma. On success *out is a malloc'd block of exactly
// *out_len bytes for the caller to free(); on failure *out is null and *out_len 0.
int gm_jpeg_encode(const uint8_t* pixels, int width, int height, float quality, void** out,
                   size_t* out_len);

#pragma once
// The program's picture codec: JPEG files to and from the frame store's
// B,G,R,X top-down pixels.
#include <cstddef>
#include <cstdint>

// Codec start and end for the whole program; 1 when the codec is usable.
int gm_jpeg_init();
void gm_jpeg_free();

// The largest side of any picture the codec encodes or decodes.
constexpr int GM_JPEG_MAX_SIDE = 8192;

// Reads a JPEG's markers without decoding any picture data: 1 for a baseline file
// (sequential, Huffman-coded, 8-bit, one frame) whose single scan holds every
// component, as the program's encoder writes them, with its size in *width and
// *height; 0 for anything else, progressive and many-scan files among them. Bounded
// by len, any bytes.
int gm_jpeg_probe(const void* data, size_t len, int* width, int* height);

// Decodes a JPEG into the frame store and publishes it: 1, else 0. Only what
// gm_jpeg_probe accepts at up to max_w x max_h pixels is decoded, so a picture's size
// is known before any of its pixels. The decode runs in the calling thread's own
// buffer without the store's lock, which is taken only to exchange that buffer for the
// store's: a reader never waits for a decode, and a failed decode leaves the store as
// it was.
int gm_decode_to_frames(const void* data, size_t len, int max_w = GM_JPEG_MAX_SIDE, int max_h = GM_JPEG_MAX_SIDE);

// Encodes width x height B,G,R,X pixels (X ignored, stride width*4) at quality
// 0..1 with 4:2:0 chroma. On success *out is a malloc'd block of exactly
// *out_len bytes for the caller to free(); on failure *out is null and *out_len 0.
int gm_jpeg_encode(const uint8_t* pixels, int width, int height, float quality, void** out, size_t* out_len);

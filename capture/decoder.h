#pragma once
// Decodes received pictures into the frame store on a thread of its own, newest first:
//   give (any thread: header check, copy) -> waiting slot -> decoder thread -> frame store
// A picture given while another still waits replaces it, so a sender faster than the
// decoder never builds a queue, and the giving thread never waits for a decode.
#include <cstddef>

struct gm_decoder;

// Pictures larger than max_w x max_h are refused. Null when memory or the thread
// cannot be had.
gm_decoder* gm_decoder_start(int max_w, int max_h);
// Copies one JPEG for the decoder thread: 1 when taken; 0 when its header already
// refuses it (gm_jpeg_probe, or larger than the limit), or no memory.
int gm_decoder_give(gm_decoder* d, const void* data, size_t len);
// Waits for a decode that runs (bounded by the size limit), drops a waiting picture,
// ends the thread and frees the decoder. Nothing is published after it returns.
// Null does nothing.
void gm_decoder_stop(gm_decoder* d);

#pragma once
// The latest-frame store: one B,G,R,X top-down picture shared by every source,
// the window and the encoder, with a coalesced new-frame message.
#include <cstddef>
#include <cstdint>

#include "common/msg_queue.h"

void gm_frames_init();
void gm_frames_free();
void gm_frames_set_window(gm_window window);
void gm_frames_reset();

// Buffer of at least width*height*4 bytes with the store's lock held, or null
// (lock not held) for a size below 1 or when memory cannot be had.
uint8_t* gm_frames_begin_write(int width, int height);
void gm_frames_end_write(int ok);

// Published picture with the lock held, or null (lock not held, outputs untouched).
const uint8_t* gm_frames_begin_read(int* width, int* height);
void gm_frames_end_read();

void gm_frames_painted();

// Test hooks: the allocator used to grow the buffer (null = realloc), and the
// current capacity in bytes.
using gm_frames_realloc_fn = void* (*)(void*, size_t);
void gm_frames_set_realloc(gm_frames_realloc_fn fn);
int64_t gm_frames_capacity();

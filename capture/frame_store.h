#pragma once
// The latest-frame store: one B,G,R,X top-down picture shared by every source,
// the window and the encoder, with a coalesced new-frame message. A reader that
// needs the picture for longer (the encoder) pins it instead of holding the lock;
// writers then use a second buffer until it is unpinned.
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

// Publishes a picture the caller made in a buffer of its own (from malloc, *capacity
// bytes, at least width*height*4), so that the lock is held only to exchange it with the
// store's write buffer: readers never wait for the work that filled it. The caller gets
// that buffer back in return (null with capacity 0 when the store had none) for its next
// picture. 1 when published; 0, with nothing exchanged or sent, for a size below 1, a
// buffer too small, or both of the store's buffers pinned.
int gm_frames_publish(uint8_t** pixels, int64_t* capacity, int width, int height);

// Published picture with the lock held, or null (lock not held, outputs untouched).
const uint8_t* gm_frames_begin_read(int* width, int* height);
void gm_frames_end_read();

// The published picture, unchanged until gm_frames_unpin, without the lock held;
// null (outputs untouched, nothing to unpin) when there is none. At most one pin
// per buffer; a second pin of the same picture fails.
const uint8_t* gm_frames_pin(int* width, int* height);
void gm_frames_unpin(const uint8_t* pixels);

void gm_frames_painted();

// Test hooks: the allocator used to grow the buffers (null = realloc), and the
// capacity in bytes of the buffer the next write goes to.
using gm_frames_realloc_fn = void* (*)(void*, size_t);
void gm_frames_set_realloc(gm_frames_realloc_fn fn);
int64_t gm_frames_capacity();

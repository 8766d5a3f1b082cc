#pragma once
// A thread-safe FIFO of window messages, the one way worker threads reach the window.
// Any thread posts; the UI thread drains. A window handle is a pointer to its queue.
//
// The queue is bounded, and what a full or busy queue does depends on the message:
// - notices (GM_WM_PEERS_CHANGED, GM_WM_DEVICE_CHANGE) only say "look again": at most
//   one of each id is queued, and posting one while one is queued merges into it (its
//   arguments are replaced);
// - statuses (GM_WM_CAMERA_STATUS, GM_WM_WATCH_STATUS, GM_WM_SHARE_STATUS) and
//   GM_WM_NEW_FRAME are never dropped: each of their senders posts only a few per start
//   or per change of state (the frame store keeps one new-frame message in flight), and
//   a lost one would leave the window in a wrong state for good;
// - every other message is refused once GM_MSGQ_MAX messages are queued.
#include <cstddef>
#include <cstdint>

struct gm_msg {
    uint32_t id;
    uint64_t arg1;
    int64_t arg2;
};

struct gm_msgq;
using gm_window = gm_msgq*;

constexpr size_t GM_MSGQ_MAX = 1024;

gm_msgq* gm_msgq_create();
// Only after every poster has stopped.
void gm_msgq_destroy(gm_msgq* q);

// Returns 1 when queued (or merged into a queued notice of the same id), 0 when dropped:
// a null or closed queue (the window is gone), or a full one under the rules above.
int gm_post_message(gm_msgq* q, uint32_t id, uint64_t arg1, int64_t arg2);
// Takes the oldest message; 1 when one was taken, 0 when the queue is empty.
int gm_msgq_take(gm_msgq* q, gm_msg* out);
// Removes every queued message with this id; returns how many.
size_t gm_msgq_remove(gm_msgq* q, uint32_t id);
size_t gm_msgq_size(gm_msgq* q);
// From now on posts are dropped and the queue is emptied.
void gm_msgq_close(gm_msgq* q);
// An eventfd that is readable while messages are queued, for the UI loop to watch.
int gm_msgq_fd(gm_msgq* q);

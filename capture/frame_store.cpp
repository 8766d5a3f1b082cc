#include "capture/frame_store.h"
#include "common/messages.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace {

struct gm_frame_buf {
    uint8_t* pixels = nullptr;
    int64_t capacity = 0;
    int pinned = 0;
};

struct gm_frames {
    std::mutex lock;
    // guarded by lock. The published picture is in buf[front]; a write goes there
    // too unless that buffer is pinned, and then to the other one, which becomes
    // the front when the write is published. So the second buffer is only ever
    // allocated while a pinned reader and a writer overlap.
    gm_frame_buf buf[2];
    int front = 0;
    int target = 0;  // the buffer of the write in progress
    int pending_w = 0, pending_h = 0;
    int published_w = 0, published_h = 0;
    gm_frames_realloc_fn grow = nullptr;
    // set once at window creation, before any source starts
    std::atomic<gm_window> window{nullptr};
    // lock-free: 1 while a new-frame message is in flight
    std::atomic<int> posted{0};
};

gm_frames g_frames;

// The buffer the next write goes to; -1 when both are pinned. Caller holds the lock.
int write_target() {
    if (!g_frames.buf[g_frames.front].pinned) return g_frames.front;
    const int other = 1 - g_frames.front;
    return g_frames.buf[other].pinned ? -1 : other;
}

}  // namespace

void gm_frames_init() {
    std::lock_guard<std::mutex> g(g_frames.lock);
    g_frames.published_w = g_frames.published_h = 0;
    g_frames.posted.store(0);
}

void gm_frames_free() {
    std::lock_guard<std::mutex> g(g_frames.lock);
    for (auto& b : g_frames.buf) {
        std::free(b.pixels);
        b = gm_frame_buf{};
    }
    g_frames.front = g_frames.target = 0;
    g_frames.published_w = g_frames.published_h = 0;
    g_frames.window.store(nullptr);
    g_frames.posted.store(0);
}

void gm_frames_set_window(gm_window window) { g_frames.window.store(window); }

void gm_frames_reset() {
    {
        std::lock_guard<std::mutex> g(g_frames.lock);
        g_frames.published_w = 0;
        g_frames.published_h = 0;
    }
    g_frames.posted.exchange(0);
}

uint8_t* gm_frames_begin_write(int width, int height) {
    if (width < 1 || height < 1) return nullptr;
    g_frames.lock.lock();
    const int t = write_target();
    if (t < 0) {
        g_frames.lock.unlock();
        return nullptr;
    }
    gm_frame_buf& b = g_frames.buf[t];
    const int64_t size = static_cast<int64_t>(width) * height * 4;
    if (b.capacity < size) {
        auto grow = g_frames.grow ? g_frames.grow : &std::realloc;
        void* block = grow(b.pixels, static_cast<size_t>(size));
        if (!block) {
            g_frames.lock.unlock();
            return nullptr;
        }
        b.pixels = static_cast<uint8_t*>(block);
        b.capacity = size;
    }
    g_frames.target = t;
    g_frames.pending_w = width;
    g_frames.pending_h = height;
    return b.pixels;
}

void gm_frames_end_write(int ok) {
    if (!ok) {
        g_frames.lock.unlock();
        return;
    }
    g_frames.front = g_frames.target;
    g_frames.published_w = g_frames.pending_w;
    g_frames.published_h = g_frames.pending_h;
    g_frames.lock.unlock();
    int expected = 0;
    if (g_frames.posted.compare_exchange_strong(expected, 1))
        gm_post_message(g_frames.window.load(), GM_WM_NEW_FRAME, 0, 0);
}

int gm_frames_publish(uint8_t** pixels, int64_t* capacity, int width, int height) {
    if (!pixels || !*pixels || !capacity || width < 1 || height < 1) return 0;
    if (*capacity < static_cast<int64_t>(width) * height * 4) return 0;
    {
        std::lock_guard<std::mutex> g(g_frames.lock);
        const int t = write_target();
        if (t < 0) return 0;
        gm_frame_buf& b = g_frames.buf[t];
        std::swap(b.pixels, *pixels);
        std::swap(b.capacity, *capacity);
        g_frames.front = t;
        g_frames.published_w = width;
        g_frames.published_h = height;
    }
    int expected = 0;
    if (g_frames.posted.compare_exchange_strong(expected, 1))
        gm_post_message(g_frames.window.load(), GM_WM_NEW_FRAME, 0, 0);
    return 1;
}

const uint8_t* gm_frames_begin_read(int* width, int* height) {
    g_frames.lock.lock();
    const gm_frame_buf& b = g_frames.buf[g_frames.front];
    if (b.pixels && g_frames.published_w > 0 && g_frames.published_h > 0) {
        *width = g_frames.published_w;
        *height = g_frames.published_h;
        return b.pixels;
    }
    g_frames.lock.unlock();
    return nullptr;
}

void gm_frames_end_read() { g_frames.lock.unlock(); }

const uint8_t* gm_frames_pin(int* width, int* height) {
    std::lock_guard<std::mutex> g(g_frames.lock);
    gm_frame_buf& b = g_frames.buf[g_frames.front];
    if (!b.pixels || b.pinned || g_frames.published_w < 1 || g_frames.published_h < 1) return nullptr;
    b.pinned = 1;
    *width = g_frames.published_w;
    *height = g_frames.published_h;
    return b.pixels;
}

void gm_frames_unpin(const uint8_t* pixels) {
    if (!pixels) return;
    std::lock_guard<std::mutex> g(g_frames.lock);
    for (auto& b : g_frames.buf)
        if (b.pixels == pixels) b.pinned = 0;
}

void gm_frames_painted() { g_frames.posted.exchange(0); }

void gm_frames_set_realloc(gm_frames_realloc_fn fn) {
    std::lock_guard<std::mutex> g(g_frames.lock);
    g_frames.grow = fn;
}

int64_t gm_frames_capacity() {
    std::lock_guard<std::mutex> g(g_frames.lock);
    const int t = write_target();
    return t < 0 ? 0 : g_frames.buf[t].capacity;
}

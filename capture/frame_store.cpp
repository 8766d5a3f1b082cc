#include "capture/frame_store.h"
#include "common/messages.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

struct gm_frames {
    std::mutex lock;
    // guarded by lock
    uint8_t* pixels = nullptr;
    int64_t capacity = 0;
    int pending_w = 0, pending_h = 0;
    int published_w = 0, published_h = 0;
    gm_frames_realloc_fn grow = nullptr;
    // set once at window creation, before any source starts
    std::atomic<gm_window> window{nullptr};
    // lock-free: 1 while a new-frame message is in flight
    std::atomic<int> posted{0};
};

gm_frames g_frames;

}  // namespace

void gm_frames_init() {
    std::lock_guard<std::mutex> g(g_frames.lock);
    g_frames.published_w = g_frames.published_h = 0;
    g_frames.posted.store(0);
}

void gm_frames_free() {
    std::lock_guard<std::mutex> g(g_frames.lock);
    std::free(g_frames.pixels);
    g_frames.pixels = nullptr;
    g_frames.capacity = 0;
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
    const int64_t size = static_cast<int64_t>(width) * height * 4;
    if (g_frames.capacity < size) {
        auto grow = g_frames.grow ? g_frames.grow : &std::realloc;
        void* block = grow(g_frames.pixels, static_cast<size_t>(size));
        if (!block) {
            g_frames.lock.unlock();
            return nullptr;
        }
        g_frames.pixels = static_cast<uint8_t*>(block);
        g_frames.capacity = size;
    }
    g_frames.pending_w = width;
    g_frames.pending_h = height;
    return g_frames.pixels;
}

void gm_frames_end_write(int ok) {
    if (!ok) {
        g_frames.lock.unlock();
        return;
    }
    g_frames.published_w = g_frames.pending_w;
    g_frames.published_h = g_frames.pending_h;
    g_frames.lock.unlock();
    int expected = 0;
    if (g_frames.posted.compare_exchange_strong(expected, 1))
        gm_post_message(g_frames.window.load(), GM_WM_NEW_FRAME, 0, 0);
}

const uint8_t* gm_frames_begin_read(int* width, int* height) {
    g_frames.lock.lock();
    if (g_frames.pixels && g_frames.published_w > 0 && g_frames.published_h > 0) {
        *width = g_frames.published_w;
        *height = g_frames.published_h;
        return g_frames.pixels;
    }
    g_frames.lock.unlock();
    return nullptr;
}

void gm_frames_end_read() { g_frames.lock.unlock(); }

void gm_frames_painted() { g_frames.posted.exchange(0); }

void gm_frames_set_realloc(gm_frames_realloc_fn fn) {
    std::lock_guard<std::mutex> g(g_frames.lock);
    g_frames.grow = fn;
}

int64_t gm_frames_capacity() {
    std::lock_guard<std::mutex> g(g_frames.lock);
    return g_frames.capacity;
}

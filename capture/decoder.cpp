#include "capture/decoder.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/jpeg_codec.h"

namespace {

// One JPEG's bytes in a block that grows to the largest picture seen.
struct jpeg_block {
    uint8_t* data = nullptr;
    size_t len = 0;
    size_t capacity = 0;
    jpeg_block() = default;
    jpeg_block(const jpeg_block&) = delete;
    jpeg_block& operator=(const jpeg_block&) = delete;
    ~jpeg_block() { std::free(data); }
    bool assign(const void* bytes, size_t n) {
        if (capacity < n) {
            std::free(data);
            data = static_cast<uint8_t*>(std::malloc(n));
            capacity = data ? n : 0;
            if (!data) return false;
        }
        std::memcpy(data, bytes, n);
        len = n;
        return true;
    }
    void swap(jpeg_block& o) noexcept {
        std::swap(data, o.data);
        std::swap(len, o.len);
        std::swap(capacity, o.capacity);
    }
};

}  // namespace

struct gm_decoder {
    // Set by start before the thread runs.
    int max_w = 0, max_h = 0;
    std::thread thread;
    // `lock` guards the fields below; it is never held during a decode, nor together
    // with the frame store's lock.
    std::mutex lock;
    std::condition_variable wake;
    jpeg_block waiting;
    bool has_waiting = false;
    bool stop = false;
};

namespace {

void decoder_thread(gm_decoder* d) {
    jpeg_block working;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(d->lock);
            d->wake.wait(g, [d] { return d->stop || d->has_waiting; });
            if (d->stop) return;
            working.swap(d->waiting);
            d->has_waiting = false;
        }
        gm_decode_to_frames(working.data, working.len, d->max_w, d->max_h);
    }
}

}  // namespace

gm_decoder* gm_decoder_start(int max_w, int max_h) {
    auto* d = new (std::nothrow) gm_decoder;
    if (!d) return nullptr;
    d->max_w = max_w;
    d->max_h = max_h;
    try {
        d->thread = std::thread(decoder_thread, d);
    } catch (const std::system_error&) {
        delete d;
        return nullptr;
    }
    return d;
}

int gm_decoder_give(gm_decoder* d, const void* data, size_t len) {
    if (!d) return 0;
    int w = 0, h = 0;
    if (!gm_jpeg_probe(data, len, &w, &h) || w > d->max_w || h > d->max_h) return 0;
    std::lock_guard<std::mutex> g(d->lock);
    if (d->stop || !d->waiting.assign(data, len)) return 0;
    d->has_waiting = true;
    d->wake.notify_one();
    return 1;
}

void gm_decoder_stop(gm_decoder* d) {
    if (!d) return;
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->stop = true;
        d->wake.notify_one();
    }
    if (d->thread.joinable()) d->thread.join();
    delete d;
}

// Camera frame to JPEG at every viewer through the whole LAN path (frame store,
// encoder thread at quality 0.8, server, loopback): encodes per second for 1 and
// 4 viewers, at two camera sizes, and the process's CPU time per encode (encoder,
// server and the in-process viewers' reads together).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "lan/http_wire.h"
#include "lan/net.h"
#include "lan/share.h"
#include "tests/support/private_net.h"

// The sharing controller starts the mDNS responder: keep it off the machine's network.
static const bool g_private_net = gm_test_private_net();

namespace {

const char* const kPin = "445566";

// Reader threads raise their own slot in parts and the benchmark thread waits on cv; m guards the
// vector for both sides.
struct Counts {
    std::mutex m;
    std::condition_variable cv;
    std::vector<long> parts;
};

// Carries the viewer's slot number through the void* that the multipart parser hands back to
// on_part.
struct Ctx {
    Counts* c;
    size_t index;
};

// The picture's bytes are ignored: what is measured is that a whole part arrived. Counting under
// the mutex means the waiter can't miss the change between testing its condition and going to
// sleep.
void on_part(void* user, const uint8_t*, size_t) {
    auto* ctx = static_cast<Ctx*>(user);
    std::lock_guard<std::mutex> lk(ctx->c->m);
    ++ctx->c->parts[ctx->index];
    ctx->c->cv.notify_all();
}

void publish(int w, int h) {
    uint8_t* px = gm_frames_begin_write(w, h);
    if (!px) return;
    // A gradient with some texture, so the encoder has real work.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Four bytes a pixel, rows packed without padding: at w = 640, pixel x = 3, y = 2
            // starts at byte (2 * 640 + 3) * 4 = 5132.
            uint8_t* p = px + (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            // The cast keeps the low eight bits, so the product wraps into bands: x = 100, y = 50
            // gives 5000 >> 4 = 312, stored as 56.
            p[2] = static_cast<uint8_t>((x * y) >> 4);
            p[3] = 0;
        }
    gm_frames_end_write(1);
}

void BM_EncodeToViewers(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    const int w = static_cast<int>(state.range(1)), h = static_cast<int>(state.range(2));
    gm_frames_init();
    gm_jpeg_init();
    gm_msgq* q = gm_msgq_create();
    gm_share_init(q);
    publish(w, h);
    if (gm_share_start("Bench camera", kPin) != 1) {
        state.SkipWithError("sharing did not start");
        return;
    }
    const int port = gm_share_port();
    Counts counts;
    counts.parts.assign(static_cast<size_t>(viewers), 0);
    std::vector<gm_socket> socks;
    std::vector<std::thread> threads;
    for (int i = 0; i < viewers; ++i) {
        const gm_socket s = gm_sock_connect("127.0.0.1", static_cast<unsigned>(port), 2000);
        char req[GM_HTTP_REQUEST_BUF];
        const size_t n = gm_http_format_stream_get(req, sizeof req, "127.0.0.1", static_cast<unsigned>(port), kPin);
        gm_sock_send_all(s, req, n);
        socks.push_back(s);
        threads.emplace_back([&counts, s, i] {
            Ctx ctx{&counts, static_cast<size_t>(i)};
            gm_multipart mp;
            gm_multipart_init(&mp, GM_HTTP_BOUNDARY);
            std::vector<uint8_t> buf(1 << 20);
            for (;;) {
                const int r = gm_sock_recv(s, buf.data(), buf.size());
                if (r <= 0 || gm_multipart_feed(&mp, buf.data(), static_cast<size_t>(r), on_part, &ctx) != 0) break;
            }
            gm_multipart_free(&mp);
        });
    }
    auto all_above = [&](long floor) {
        for (long p : counts.parts)
            if (p <= floor) return false;
        return true;
    };
    {  // wait for the first picture at every viewer
        std::unique_lock<std::mutex> lk(counts.m);
        counts.cv.wait(lk, [&] { return all_above(0); });
    }
    const auto cpu_ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    };
    const double cpu0 = cpu_ms();
    for (auto _ : state) {
        long floor;
        {
            std::lock_guard<std::mutex> lk(counts.m);
            floor = *std::max_element(counts.parts.begin(), counts.parts.end());
        }
        gm_share_frame_ready();
        std::unique_lock<std::mutex> lk(counts.m);
        counts.cv.wait(lk, [&] { return all_above(floor); });
    }
    state.counters["cpu_ms_per_encode"] = (cpu_ms() - cpu0) / static_cast<double>(state.iterations());
    state.counters["encodes_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    gm_share_stop();
    for (auto& t : threads) t.join();
    for (gm_socket s : socks) gm_sock_close(s);
    gm_share_shutdown();
    gm_msgq_destroy(q);
    gm_jpeg_free();
    gm_frames_free();
}
BENCHMARK(BM_EncodeToViewers)
    ->ArgNames({"viewers", "w", "h"})
    ->Args({1, 640, 480})
    ->Args({4, 640, 480})
    ->Args({1, 1920, 1080})
    ->Args({4, 1920, 1080})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// LAN sharing as the window runs it: a camera at 1920x1080 and 30 frames a second
// feeds the frame store and wakes the encoder; 1 or 4 viewers read the stream over
// loopback, optionally with one of the 4 that stops reading. Reported: encodes per
// second, frame-to-last-byte delay (median and p99), the CPU of the sharing threads
// (the busiest taken as the encoder, the rest as accept and connection threads).
// Each frame carries its number in 16 black or white blocks, read back from a
// 1/8-scale decode at the viewer.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080, kFps = 30, kBits = 16, kBlock = 64;
constexpr const char* kPin = "314159";

int tid() { return static_cast<int>(syscall(SYS_gettid)); }

// CPU seconds of every thread of this process, by thread id.
std::vector<std::pair<int, double>> thread_cpu() {
    std::vector<std::pair<int, double>> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) continue;
        char buf[1024];
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        const char* p = std::strrchr(buf, ')');
        unsigned long ut = 0, st = 0;
        // Fields after the name: state, then 10 numbers, then utime and stime.
        if (p && std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
            out.push_back({std::atoi(e->d_name), static_cast<double>(ut + st) / tick});
    }
    closedir(d);
    return out;
}

struct Shared {
    std::mutex m;
    std::vector<Clock::time_point> published;  // by frame number
    std::vector<double> delays_ms;
    std::set<int> seen;
    bool measuring = false;
    std::vector<int> my_tids;
};

void write_frame(int k, int shift) {
    uint8_t* px = gm_frames_begin_write(kW, kH);
    if (!px) return;
    for (int y = 0; y < kH; ++y) {
        uint8_t* row = px + static_cast<size_t>(y) * kW * 4;
        for (int x = 0; x < kW; ++x) {
            // A moving gradient with detail, so the JPEGs have a camera-like size.
            row[x * 4 + 0] = static_cast<uint8_t>(x + shift);
            row[x * 4 + 1] = static_cast<uint8_t>(y * 2 + shift);
            row[x * 4 + 2] = static_cast<uint8_t>((x ^ y) + shift);
            row[x * 4 + 3] = 0;
        }
    }
    for (int b = 0; b < kBits; ++b) {
        const uint8_t v = (k >> b) & 1 ? 255 : 0;
        for (int y = 0; y < kBlock; ++y)
            std::memset(px + (static_cast<size_t>(y) * kW + static_cast<size_t>(b) * kBlock) * 4, v, kBlock * 4);
    }
    gm_frames_end_write(1);
}

// The frame number from a JPEG, or -1.
int read_number(tjhandle tj, const uint8_t* data, size_t len, std::vector<uint8_t>& out) {
    const int sw = kW / 8, sh = kH / 8;
    out.resize(static_cast<size_t>(sw) * sh);
    if (tjDecompress2(tj, data, static_cast<unsigned long>(len), out.data(), sw, sw, sh, TJPF_GRAY, TJFLAG_FASTDCT) !=
        0)
        return -1;
    int k = 0;
    for (int b = 0; b < kBits; ++b) {
        const int cx = b * kBlock / 8 + kBlock / 16, cy = kBlock / 16;
        if (out[static_cast<size_t>(cy) * sw + cx] > 128) k |= 1 << b;
    }
    return k;
}

struct Viewer {
    Shared* sh;
    tjhandle tj;
    std::vector<uint8_t> gray;
    long parts = 0;
};

void on_part(void* user, const uint8_t* data, size_t len) {
    auto* v = static_cast<Viewer*>(user);
    const auto now = Clock::now();
    const int k = read_number(v->tj, data, len, v->gray);
    std::lock_guard<std::mutex> g(v->sh->m);
    if (!v->sh->measuring || k < 0 || k >= static_cast<int>(v->sh->published.size()) ||
        v->sh->published[k] == Clock::time_point{})
        return;
    ++v->parts;
    v->sh->seen.insert(k);
    v->sh->delays_ms.push_back(std::chrono::duration<double, std::milli>(now - v->sh->published[k]).count());
}

void BM_ShareAt30Fps(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    const bool stalled = state.range(1) != 0;
    gm_frames_init();
    gm_jpeg_init();
    gm_msgq* q = gm_msgq_create();
    Shared sh;
    sh.my_tids.push_back(tid());
    gm_share_init(q);
    write_frame(0, 0);
    if (gm_share_start("Bench camera", kPin) != 1) {
        state.SkipWithError("sharing did not start");
        return;
    }
    const unsigned port = static_cast<unsigned>(gm_share_port());

    std::atomic<bool> stop{false};
    std::thread camera([&] {
        {
            std::lock_guard<std::mutex> g(sh.m);
            sh.my_tids.push_back(tid());
        }
        auto next = Clock::now();
        for (int k = 1; !stop.load() && k < (1 << kBits); ++k) {
            {
                std::lock_guard<std::mutex> g(sh.m);
                sh.published.resize(static_cast<size_t>(k) + 1);
            }
            write_frame(k, k * 3);
            {
                // The delay counts from the frame being in the store, as the capture thread leaves it.
                std::lock_guard<std::mutex> g(sh.m);
                sh.published[k] = Clock::now();
            }
            gm_share_frame_ready();
            next += std::chrono::microseconds(1000000 / kFps);
            std::this_thread::sleep_until(next);
        }
    });

    std::vector<gm_socket> socks;
    std::vector<std::thread> threads;
    std::vector<Viewer> vs(static_cast<size_t>(viewers));
    for (int i = 0; i < viewers; ++i) {
        const gm_socket s = gm_sock_connect("127.0.0.1", port, 2000);
        char req[GM_HTTP_REQUEST_BUF];
        const size_t n = gm_http_format_stream_get(req, sizeof req, "127.0.0.1", port, kPin);
        gm_sock_send_all(s, req, n);
        socks.push_back(s);
        if (stalled && i == viewers - 1) continue;  // connected, asked, never reads
        vs[static_cast<size_t>(i)].sh = &sh;
        vs[static_cast<size_t>(i)].tj = tjInitDecompress();
        threads.emplace_back([&sh, s, v = &vs[static_cast<size_t>(i)]] {
            {
                std::lock_guard<std::mutex> g(sh.m);
                sh.my_tids.push_back(tid());
            }
            gm_multipart mp;
            gm_multipart_init(&mp, GM_HTTP_BOUNDARY);
            std::vector<uint8_t> buf(1 << 20);
            bool head = false;
            for (;;) {
                const int r = gm_sock_recv(s, buf.data(), buf.size());
                if (r <= 0) break;
                size_t off = 0;
                if (!head) {  // the response head precedes the first delimiter
                    const size_t he = gm_http_header_end(buf.data(), static_cast<size_t>(r));
                    if (!he) continue;
                    head = true;
                    off = he;
                }
                if (gm_multipart_feed(&mp, buf.data() + off, static_cast<size_t>(r) - off, on_part, v) != 0) break;
            }
            gm_multipart_free(&mp);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // warm-up, and the stalled socket fills

    for (auto _ : state) {
        const auto cpu0 = thread_cpu();
        {
            std::lock_guard<std::mutex> g(sh.m);
            sh.measuring = true;
        }
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        std::vector<double> d;
        size_t distinct;
        long parts = 0;
        {
            std::lock_guard<std::mutex> g(sh.m);
            sh.measuring = false;
            d = sh.delays_ms;
            distinct = sh.seen.size();
            for (const Viewer& v : vs) parts += v.parts;
        }
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto cpu1 = thread_cpu();
        std::vector<double> busy;
        for (const auto& [t, c] : cpu1) {
            if (std::find(sh.my_tids.begin(), sh.my_tids.end(), t) != sh.my_tids.end()) continue;
            double before = 0;
            for (const auto& [t0id, c0] : cpu0)
                if (t0id == t) before = c0;
            busy.push_back(c - before);
        }
        std::sort(busy.begin(), busy.end());
        const double encoder = busy.empty() ? 0 : busy.back();
        double rest = 0;
        for (size_t i = 0; i + 1 < busy.size(); ++i) rest += busy[i];
        std::sort(d.begin(), d.end());
        const int readers = stalled ? viewers - 1 : viewers;
        state.counters["encodes_per_s"] = static_cast<double>(distinct) / secs;
        state.counters["parts_per_s_per_reader"] = static_cast<double>(parts) / secs / readers;
        state.counters["delay_median_ms"] = d.empty() ? -1 : d[d.size() / 2];
        state.counters["delay_p99_ms"] = d.empty() ? -1 : d[std::min(d.size() - 1, d.size() * 99 / 100)];
        state.counters["encoder_cpu_pct"] = 100 * encoder / secs;
        state.counters["other_share_threads_cpu_pct"] = 100 * rest / secs;
    }

    stop = true;
    camera.join();
    gm_share_stop();
    for (auto& t : threads) t.join();
    for (gm_socket s : socks) gm_sock_close(s);
    for (Viewer& v : vs)
        if (v.tj) tjDestroy(v.tj);
    gm_share_shutdown();
    gm_msgq_destroy(q);
    gm_jpeg_free();
    gm_frames_free();
}
BENCHMARK(BM_ShareAt30Fps)
    ->ArgNames({"viewers", "one_stalled"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

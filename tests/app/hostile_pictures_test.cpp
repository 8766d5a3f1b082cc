// The viewer glue against senders of decompression bombs, on both roads: a LAN server
// on 127.0.0.1 and the program's internet host through the signalling service. Each sends a good
// picture, an 8192x8192 one, a progressive one of 496 scans and a stream of both, then
// another good picture. The bombs never show, memory stays where the good picture left
// it, a painter beside them never waits long for the store, the next good picture
// shows, and the stop returns at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/adapters.h"
#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "common/messages.h"
#include "lan/http_wire.h"
#include "lan/net.h"
#include "support/hostile_jpeg.h"
#include "support/picture_store_test.h"
#include "support/pictures.h"
#include "tools/service_harness.h"

// The program's internet host, from a file of its own (its headers and the window's
// both name host states).
void* bench_host_start(const char* server, const char* id, const char* secret, const char* pin);
void bench_host_push(void* host, const uint8_t* data, size_t len);
void bench_host_stop(void* host);

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A good picture: one colour, B,G,R.
Bytes picture(int w, int h, uint8_t b, uint8_t g, uint8_t r) { return gmtest::solid_jpeg(w, h, b, g, r); }

// What a hostile sender sends between two good pictures, in order.
std::vector<Bytes> bombs() {
    const Bytes plain = gmtest::flat_jpeg(8192, 8192, gmtest::JpegKind::baseline);
    const Bytes progressive = gmtest::flat_jpeg(8192, 8192, gmtest::JpegKind::progressive, 496);
    std::vector<Bytes> all = {plain, progressive};
    for (int i = 0; i < 30; ++i) {
        all.push_back(plain);
        all.push_back(progressive);
    }
    return all;
}

long rss_kib() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Stands in for the window's paint: takes the store as often as it can, and notes the
// longest wait for it, the widest picture it saw and the highest memory.
class Painter {
public:
    Painter()
        : thread_([this] {
              while (!done_) {
                  const auto t0 = Clock::now();
                  int w = 0, h = 0;
                  const uint8_t* p = gm_frames_begin_read(&w, &h);
                  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
                  if (p) {
                      widest_ = std::max(widest_.load(), w);
                      // The middle pixel's colour, B,G,R.
                      const uint8_t* mid = p + (static_cast<size_t>(h / 2) * w + w / 2) * 4;
                      colour_ = mid[0] << 16 | mid[1] << 8 | mid[2];
                      gm_frames_end_read();
                  }
                  longest_ = std::max(longest_.load(), static_cast<long>(waited));
                  rss_peak_ = std::max(rss_peak_.load(), rss_kib());
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    ~Painter() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // True once the middle pixel is near b, g, r.
    bool wait_colour(uint8_t b, uint8_t g, uint8_t r, std::chrono::milliseconds limit = 30s) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const int c = colour_;
            if (std::abs((c >> 16) - b) < 30 && std::abs(((c >> 8) & 255) - g) < 30 && std::abs((c & 255) - r) < 30)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    long longest_wait_ms() const { return longest_; }
    int widest() const { return widest_; }
    long rss_peak_kib() const { return rss_peak_; }
    void reset_peaks() {
        longest_ = 0;
        rss_peak_ = 0;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<long> longest_{0};
    std::atomic<int> widest_{0};
    std::atomic<int> colour_{0};
    std::atomic<long> rss_peak_{0};
    std::thread thread_;
};

class HostilePictures : public gmtest::PictureStoreTest {
protected:
    // From the first good picture to the second: what must hold on either road.
    void check_between(Painter& painter, long rss_before, const char* road) {
        const long grown = painter.rss_peak_kib() - rss_before;
        std::printf("[ %s ] memory %+ld KiB over the good picture's, longest wait for the store %ld ms\n", road, grown,
                    painter.longest_wait_ms());
        EXPECT_EQ(painter.widest(), 320) << "a bomb was shown";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A sanitizer's allocator keeps freed blocks and maps more for its own: its resident
        // size says nothing about ours.
        EXPECT_LT(grown, 8 * 1024) << "memory grew by " << grown << " KiB";
#endif
        // Before, each bomb held the store for its whole decode, about 5 s.
        EXPECT_LT(painter.longest_wait_ms(), 1000);
    }
};

std::string part(const Bytes& jpeg) {
    char head[GM_MJPEG_PART_HEADER_BUF];
    const size_t n = gm_mjpeg_part_header(head, sizeof head, static_cast<uint32_t>(jpeg.size()));
    return std::string(head, n) + std::string(jpeg.begin(), jpeg.end()) + "\r\n";
}

TEST_F(HostilePictures, LanServer) {
    const Bytes red = picture(320, 240, 0, 0, 230), blue = picture(320, 240, 230, 0, 0);
    std::string first = std::string(GM_HTTP_STREAM_HEAD, GM_HTTP_STREAM_HEAD_LEN) + part(red);
    std::string rest;
    for (const Bytes& b : bombs()) rest += part(b);
    rest += part(blue);

    int port = 0;
    const gm_socket listener = gm_sock_listen_any(0, &port);
    ASSERT_NE(listener, GM_INVALID_SOCKET);
    std::atomic<bool> go{false}, done{false};
    std::thread server([&] {
        uint32_t peer = 0;
        if (gm_sock_wait_readable(listener, 10000) != 1) return;
        const gm_socket c = gm_sock_accept(listener, &peer);
        gm_sock_set_timeouts(c, 10000);
        char req[1024];
        gm_sock_recv(c, req, sizeof req);
        gm_sock_send_all(c, first.data(), first.size());
        while (!go && !done) std::this_thread::sleep_for(5ms);
        if (go) gm_sock_send_all(c, rest.data(), rest.size());
        // Then keeps the connection with a picture now and then, as a live server would.
        while (!done && gm_sock_send_all(c, part(blue).data(), part(blue).size()) == 0)
            std::this_thread::sleep_for(200ms);
        gm_sock_close(c);
    });

    Painter painter;
    gm_lan_watch_start(q, "127.0.0.1", port, "123456");
    ASSERT_TRUE(painter.wait_colour(0, 0, 230)) << "the first good picture";
    const long rss_before = rss_kib();
    painter.reset_peaks();
    go = true;
    EXPECT_TRUE(painter.wait_colour(230, 0, 0)) << "the good picture after the bombs";
    painter.stop();
    check_between(painter, rss_before, "LAN");

    const auto t0 = Clock::now();
    gm_lan_watch_stop();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 2000);
    done = true;
    server.join();
    gm_sock_close(listener);
}

// The program's own internet host sends them: it cuts any bytes into chunks, and it
// keeps its own side's memory bounded by skipping a viewer that is backed up.
TEST_F(HostilePictures, InternetHost) {
    ServiceProcess service({});
    ASSERT_TRUE(service.running());
    const std::string url = "http://127.0.0.1:" + std::to_string(service.port());
    void* host = bench_host_start(url.c_str(), "271828182",
                                  "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "112358");
    ASSERT_NE(host, nullptr);
    Painter painter;
    // Sends a picture every 40 ms until the painter shows it; a watch that ended (the
    // host had not registered yet) starts again, as the window would retry.
    auto push_until_shown = [&](const Bytes& jpeg, uint8_t b, uint8_t g, uint8_t r) {
        for (int i = 0; i < 750; ++i) {
            bench_host_push(host, jpeg.data(), jpeg.size());
            if (painter.wait_colour(b, g, r, 40ms)) return true;
            gm_msg m{};
            while (gm_msgq_take(q, &m))
                if (m.id == GM_WM_WATCH_STATUS && m.arg1 != 1)
                    gm_inet_watch_start(q, url.c_str(), "271828182", "112358");
        }
        return false;
    };
    gm_inet_watch_start(q, url.c_str(), "271828182", "112358");
    ASSERT_TRUE(push_until_shown(picture(320, 240, 0, 0, 230), 0, 0, 230)) << "the first good picture";
    const long rss_before = rss_kib();
    painter.reset_peaks();
    for (const Bytes& b : bombs()) {
        bench_host_push(host, b.data(), b.size());
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_TRUE(push_until_shown(picture(320, 240, 230, 0, 0), 230, 0, 0)) << "the good picture after the bombs";
    painter.stop();
    check_between(painter, rss_before, "internet");

    const auto t0 = Clock::now();
    gm_inet_watch_stop();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 2000);
    bench_host_stop(host);
    gm_msg m{};
    while (gm_msgq_take(q, &m)) {
    }
}

}  // namespace

// Loopback delay from handing a JPEG to the server until every viewer has read
// the last byte of its part, for 1 and 4 viewers and two picture sizes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan/http_server.h"
#include "lan/http_wire.h"
#include "lan/net.h"

namespace {

const char* const kPin = "112233";

struct Viewer {
    gm_socket s = GM_INVALID_SOCKET;
    std::thread t;
};

void BM_PushToLastByte(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    const size_t jpeg_len = static_cast<size_t>(state.range(1));
    gm_http_server* srv = gm_http_server_start(kPin);
    if (!srv) {
        state.SkipWithError("server did not start");
        return;
    }
    const int port = gm_http_server_port(srv);
    char head[GM_MJPEG_PART_HEADER_BUF];
    const size_t part_len = gm_mjpeg_part_header(head, sizeof head, static_cast<uint32_t>(jpeg_len)) + jpeg_len + 2;

    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    std::vector<Viewer> vs(static_cast<size_t>(viewers));
    for (auto& v : vs) {
        v.s = gm_sock_connect("127.0.0.1", static_cast<unsigned>(port), 2000);
        const std::string req = std::string("GET /stream?pin=") + kPin + " HTTP/1.1\r\n\r\n";
        gm_sock_send_all(v.s, req.data(), req.size());
        v.t = std::thread([&, s = v.s] {
            std::vector<char> buf(1 << 20);
            size_t want = GM_HTTP_STREAM_HEAD_LEN, got = 0;
            bool in_head = true;
            for (;;) {
                const int n = gm_sock_recv(s, buf.data(), std::min(buf.size(), want - got));
                if (n <= 0) return;
                got += static_cast<size_t>(n);
                if (got < want) continue;
                got = 0;
                if (in_head) {
                    in_head = false;
                    want = part_len;
                }
                std::lock_guard<std::mutex> lk(m);
                ++done;
                cv.notify_all();
            }
        });
    }
    {  // every stream head read: all PIN checks passed
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return done == viewers; });
        done = 0;
    }
    const std::string jpeg(jpeg_len, '\x42');
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        gm_http_server_push_jpeg(srv, jpeg.data(), jpeg.size());
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return done == viewers; });
        done = 0;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(jpeg_len) * viewers);
    for (auto& v : vs) gm_sock_shutdown(v.s);
    for (auto& v : vs) {
        v.t.join();
        gm_sock_close(v.s);
    }
    gm_http_server_stop(srv);
}
BENCHMARK(BM_PushToLastByte)
    ->ArgNames({"viewers", "jpeg_bytes"})
    ->Args({1, 100000})
    ->Args({4, 100000})
    ->Args({1, 400000})
    ->Args({4, 400000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The "frames" channel on loopback, direct and through a local coturn relay:
//   Setup   time from the offer (first channel) to an open channel on both sides
//   Frames  150 KB frames cut into 65536-byte messages, sent with the host's
//           back-pressure rule (no new frame while more than 256 KiB wait unsent):
//           frames per second sustained, and delivery delay per frame (first message
//           sent to last message received) as median and 99th percentile; back to back
//           (saturated), and paced at the host's 100 ms frame interval.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "inet/net_config.h"
#include "inet/rtc/coturn.h"
#include "inet/rtc/rtc_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFrame = 150 * 1024;
constexpr size_t kChunk = 65536;
constexpr size_t kBacklog = 262144;

gmtest::Coturn* turn() {
    static gmtest::Coturn t;  // one for the whole run, ended at exit
    return &t;
}

rtc::Configuration config(bool relay) {
    if (!relay) {
        unsetenv("GM_INET_RELAY_ONLY");
        return {};
    }
    setenv("GM_INET_RELAY_ONLY", "1", 1);
    auto c = gm_inet_rtc_config(turn()->servers()).value();
    unsetenv("GM_INET_RELAY_ONLY");
    return c;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void BM_Setup(benchmark::State& state) {
    bool relay = state.range(0) != 0;
    auto cfg = config(relay);
    for (auto _ : state) {
        auto start = Clock::now();
        gmtest::Pair p(cfg, cfg);
        if (!p.wait_open(std::chrono::seconds(15))) {
            state.SkipWithError("channel did not open");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetLabel(relay ? "relayed" : "direct");
}

void BM_Frames(benchmark::State& state) {
    bool relay = state.range(0) != 0;
    auto pace = std::chrono::milliseconds(state.range(1));
    auto cfg = config(relay);
    gmtest::Pair p(cfg, cfg);
    if (!p.wait_open(std::chrono::seconds(15)) || (relay && !gm_inet_is_relayed(p.a))) {
        state.SkipWithError("no channel of the wanted kind");
        return;
    }
    // Receiver side: the last chunk of a frame carries its send time in its first bytes.
    struct Rx {
        std::mutex m;
        std::condition_variable cv;
        size_t chunks = 0;
        std::vector<double> delays_ms;
    };
    auto rx = std::make_shared<Rx>();
    const size_t per_frame = (kFrame + kChunk - 1) / kChunk;
    p.dcb()->onMessage(
        [rx, per_frame](rtc::binary b) {
            std::lock_guard lk(rx->m);
            if (++rx->chunks % per_frame == 0 && b.size() >= sizeof(int64_t)) {
                int64_t sent;
                std::memcpy(&sent, b.data(), sizeof sent);
                int64_t now = Clock::now().time_since_epoch().count();
                rx->delays_ms.push_back(static_cast<double>(now - sent) / 1e6);
            }
            rx->cv.notify_all();
        },
        [](std::string) {});

    size_t frames = 0;
    auto start = Clock::now();
    auto next = Clock::now();
    for (auto _ : state) {
        if (pace.count()) {
            std::this_thread::sleep_until(next);
            next += pace;
        }
        while (p.dca->bufferedAmount() > kBacklog) std::this_thread::sleep_for(std::chrono::microseconds(200));
        int64_t t0 = Clock::now().time_since_epoch().count();
        for (size_t off = 0; off < kFrame; off += kChunk) {
            rtc::binary chunk(std::min(kChunk, kFrame - off), std::byte(0x5a));
            std::memcpy(chunk.data(), &t0, sizeof t0);
            p.dca->send(std::move(chunk));
        }
        ++frames;
    }
    {
        std::unique_lock lk(rx->m);
        rx->cv.wait_for(lk, std::chrono::seconds(20), [&] { return rx->chunks >= frames * per_frame; });
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard lk(rx->m);
    state.counters["frames_per_s"] = static_cast<double>(rx->delays_ms.size()) / secs;
    state.counters["delay_p50_ms"] = percentile(rx->delays_ms, 0.50);
    state.counters["delay_p99_ms"] = percentile(rx->delays_ms, 0.99);
    state.SetLabel(std::string(relay ? "relayed" : "direct") + (pace.count() ? ", paced" : ", saturated"));
}

}  // namespace

BENCHMARK(BM_Setup)->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frames)->Args({0, 0})->Args({1, 0})->Iterations(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frames)->Args({0, 100})->Args({1, 100})->Iterations(50)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

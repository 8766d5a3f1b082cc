// Encode and decode cost per frame at the two sizes the sharing paths use,
// beside a plain memcpy of the frame and bare TurboJPEG calls; what a decompression
// bomb costs a receiver that decodes it and one that refuses it from its header; and
// how long a paint waits for the store while received pictures are decoded.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "support/hostile_jpeg.h"

namespace {

// A smooth picture with some texture, closer to a camera frame than noise or flat colour.
std::vector<uint8_t> scene(int w, int h) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    // The fixed start value gives the same picture on every call, so the codec benchmarks of one
    // size work on identical pixels.
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Unsigned wrap-around is part of the generator. The grain below takes bits 24 to 27,
            // which gives 0 to 15.
            seed = seed * 1103515245u + 12345u;
            const int grain = static_cast<int>((seed >> 24) & 15);
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            // The mask wraps instead of clamping: at w = 1920, x = 1919 the ramp is 254, and a
            // grain of 15 makes 269, stored as 13. Bright edges therefore carry dark specks.
            p[0] = static_cast<uint8_t>((x * 255 / w + grain) & 255);
            p[1] = static_cast<uint8_t>((y * 255 / h + grain) & 255);
            // A diagonal ramp below 127 plus a checkerboard of 40-pixel squares adding 100 stays
            // under 227, so this channel doesn't wrap.
            p[2] = static_cast<uint8_t>(((x + y) * 127 / (w + h) + ((x / 40 + y / 40) % 2) * 100) & 255);
            p[3] = 0;
        }
    }
    return px;
}

struct Setup {
    Setup() {
        gm_frames_init();
        gm_jpeg_init();
    }
};

void BM_Encode(benchmark::State& st) {
    static Setup setup;
    const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
    // The third argument is a quality in percent: 80 becomes 0.8 here, while the TurboJPEG
    // benchmarks pass the integer on.
    const float q = static_cast<float>(st.range(2)) / 100.0f;
    const auto px = scene(w, h);
    size_t bytes = 0;
    for (auto _ : st) {
        void* out = nullptr;
        size_t len = 0;
        if (!gm_jpeg_encode(px.data(), w, h, q, &out, &len)) st.SkipWithError("encode failed");
        bytes = len;
        // The encoder hands over a new buffer on each call, so its release belongs to the timed
        // cost.
        std::free(out);
    }
    st.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

void BM_TjCompress2(benchmark::State& st) {
    const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
    const int q = static_cast<int>(st.range(2));
    const auto px = scene(w, h);
    tjhandle t = tjInitCompress();
    for (auto _ : st) {
        // A null pointer makes TurboJPEG allocate the output itself, so allocation is timed here
        // too, while the handle is created only once outside the loop.
        unsigned char* buf = nullptr;
        unsigned long len = 0;
        if (tjCompress2(t, px.data(), w, w * 4, h, TJPF_BGRX, &buf, &len, TJSAMP_420, q, 0) != 0)
            st.SkipWithError("tjCompress2 failed");
        tjFree(buf);
    }
    tjDestroy(t);
}

void BM_Decode(benchmark::State& st) {
    static Setup setup;
    const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
    const auto px = scene(w, h);
    void* jpeg = nullptr;
    size_t len = 0;
    gm_jpeg_encode(px.data(), w, h, static_cast<float>(st.range(2)) / 100.0f, &jpeg, &len);
    for (auto _ : st) {
        if (!gm_decode_to_frames(jpeg, len)) st.SkipWithError("decode failed");
        // Runs after each decode and within the timed loop, so its cost is part of the figure.
        gm_frames_painted();
    }
    std::free(jpeg);
}

void BM_TjDecompress2(benchmark::State& st) {
    const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
    const auto px = scene(w, h);
    tjhandle c = tjInitCompress(), d = tjInitDecompress();
    unsigned char* jpeg = nullptr;
    unsigned long len = 0;
    tjCompress2(c, px.data(), w, w * 4, h, TJPF_BGRX, &jpeg, &len, TJSAMP_420, static_cast<int>(st.range(2)), 0);
    // One output buffer serves all iterations, so this figure holds no allocation of the picture.
    std::vector<uint8_t> out(px.size());
    for (auto _ : st) {
        if (tjDecompress2(d, jpeg, len, out.data(), w, w * 4, h, TJPF_BGRX, 0) != 0)
            st.SkipWithError("tjDecompress2 failed");
    }
    tjFree(jpeg);
    tjDestroy(c);
    tjDestroy(d);
}

void BM_Memcpy(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0)) * static_cast<size_t>(st.range(1)) * 4;
    std::vector<uint8_t> a(n, 1), b(n, 0);
    for (auto _ : st) {
        std::memcpy(b.data(), a.data(), n);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}

// The 8192x8192 bombs: 0 baseline, 1 progressive with 496 scans.
std::vector<uint8_t> bomb(int64_t kind) {
    return kind == 0 ? gmtest::flat_jpeg(8192, 8192, gmtest::JpegKind::baseline)
                     : gmtest::flat_jpeg(8192, 8192, gmtest::JpegKind::progressive, 496);
}

// What a receiver that decodes whatever comes spends on one bomb (TurboJPEG on its own,
// as the decode ran before the header was checked).
void BM_BombDecoded(benchmark::State& st) {
    const auto jpeg = bomb(st.range(0));
    tjhandle d = tjInitDecompress();
    std::vector<uint8_t> out(static_cast<size_t>(8192) * 8192 * 4);
    for (auto _ : st) {
        if (tjDecompress2(d, jpeg.data(), jpeg.size(), out.data(), 8192, 8192 * 4, 8192, TJPF_BGRX, 0) != 0)
            st.SkipWithError("tjDecompress2 failed");
    }
    tjDestroy(d);
    st.counters["file_bytes"] = static_cast<double>(jpeg.size());
    st.counters["picture_bytes"] = static_cast<double>(out.size());
}

// The same bomb refused from its header on a viewer's road.
void BM_BombRefused(benchmark::State& st) {
    static Setup setup;
    const auto jpeg = bomb(st.range(0));
    for (auto _ : st) {
        if (gm_decode_to_frames(jpeg.data(), jpeg.size(), 1280, 720)) st.SkipWithError("decoded");
    }
    st.counters["file_bytes"] = static_cast<double>(jpeg.size());
}

// The longest and the mean time a paint (begin_read, end_read at 200 Hz) waits for the
// store while another thread decodes 1920x1080 pictures back to back: arg 0 decodes
// under the store's lock as before (begin_write, decode, end_write), arg 1 is the
// decoder of today.
void BM_PaintWaitDuringDecodes(benchmark::State& st) {
    static Setup setup;
    const bool outside = st.range(0) == 1;
    const int w = 1920, h = 1080;
    const auto px = scene(w, h);
    void* jpeg = nullptr;
    size_t len = 0;
    gm_jpeg_encode(px.data(), w, h, 0.8f, &jpeg, &len);
    double longest_us = 0, total_us = 0;
    long waits = 0;
    for (auto _ : st) {
        std::atomic<bool> done{false};
        std::thread decoder([&] {
            tjhandle d = tjInitDecompress();
            while (!done) {
                if (outside) {
                    gm_decode_to_frames(jpeg, len);
                } else if (uint8_t* dst = gm_frames_begin_write(w, h)) {
                    gm_frames_end_write(tjDecompress2(d, static_cast<const unsigned char*>(jpeg), len, dst, w, w * 4, h,
                                                      TJPF_BGRX, 0) == 0);
                }
                gm_frames_painted();
            }
            tjDestroy(d);
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end) {
            const auto t0 = std::chrono::steady_clock::now();
            int pw = 0, ph = 0;
            if (gm_frames_begin_read(&pw, &ph)) gm_frames_end_read();
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            longest_us = std::max(longest_us, us);
            total_us += us;
            ++waits;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        done = true;
        decoder.join();
    }
    std::free(jpeg);
    st.counters["longest_wait_us"] = longest_us;
    st.counters["mean_wait_us"] = waits ? total_us / static_cast<double>(waits) : 0;
}

BENCHMARK(BM_BombDecoded)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BombRefused)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintWaitDuringDecodes)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

#define GM_SIZES ->Args({1920, 1080, 80})->Args({1280, 720, 70})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Encode) GM_SIZES;
BENCHMARK(BM_TjCompress2) GM_SIZES;
BENCHMARK(BM_Decode) GM_SIZES;
BENCHMARK(BM_TjDecompress2) GM_SIZES;
BENCHMARK(BM_Memcpy) GM_SIZES;

}  // namespace

BENCHMARK_MAIN();

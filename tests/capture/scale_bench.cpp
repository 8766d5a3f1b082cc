// Shrinking a full-HD frame to the internet size, beside a plain copy of the same
// frame, so the figures say how far the filter is from memory speed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "capture/scale.h"

namespace {

constexpr int kSrcW = 1920;
constexpr int kSrcH = 1080;
// The cast comes first so that the product is computed in size_t; it is 8,294,400 bytes.
constexpr size_t kSrcBytes = static_cast<size_t>(kSrcW) * kSrcH * 4;

std::vector<uint8_t> make_frame() {
    std::vector<uint8_t> f(kSrcBytes);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    return f;
}

void BM_BoxDownscale1080To720(benchmark::State& state) {
    std::vector<uint8_t> src = make_frame();
    std::vector<uint8_t> dst(1280 * 720 * 4);
    for (auto _ : state) {
        gm_box_downscale(src.data(), kSrcW, kSrcH, dst.data(), 1280, 720);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSrcBytes));
}
BENCHMARK(BM_BoxDownscale1080To720);

// The loop a machine without AVX2 runs.
void BM_BoxDownscaleSSE2Loop1080To720(benchmark::State& state) {
    gm_box_downscale_allow_avx2(false);
    BM_BoxDownscale1080To720(state);
    gm_box_downscale_allow_avx2(true);
}
BENCHMARK(BM_BoxDownscaleSSE2Loop1080To720);

// The encoder's full step: fit, then shrink only when the size changes.
void BM_FitThenDownscale1080(benchmark::State& state) {
    std::vector<uint8_t> src = make_frame();
    std::vector<uint8_t> dst(1280 * 720 * 4);
    for (auto _ : state) {
        int w = 0;
        int h = 0;
        gm_fit_within(kSrcW, kSrcH, 1280, 720, &w, &h);
        if (w != kSrcW || h != kSrcH) gm_box_downscale(src.data(), kSrcW, kSrcH, dst.data(), w, h);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSrcBytes));
}
BENCHMARK(BM_FitThenDownscale1080);

void BM_FitWithin(benchmark::State& state) {
    int w = kSrcW;
    int h = kSrcH;
    for (auto _ : state) {
        int ow = 0;
        int oh = 0;
        benchmark::DoNotOptimize(w);
        benchmark::DoNotOptimize(h);
        gm_fit_within(w, h, 1280, 720, &ow, &oh);
        benchmark::DoNotOptimize(ow);
        benchmark::DoNotOptimize(oh);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FitWithin);

void BM_MemcpyFrame1080(benchmark::State& state) {
    std::vector<uint8_t> src = make_frame();
    std::vector<uint8_t> dst(kSrcBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kSrcBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSrcBytes));
}
BENCHMARK(BM_MemcpyFrame1080);

}  // namespace

BENCHMARK_MAIN();

// Cutting one frame into chunk messages and putting it together again, per frame
// size; bytes/s counts frame bytes.
#include "inet/chunks.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void BM_Cut(benchmark::State& state) {
    Bytes frame(static_cast<size_t>(state.range(0)), 0x5A);
    size_t sent = 0;
    for (auto _ : state) {
        gm_frame_cut<Bytes>(frame.data(), frame.size(), 1, [&](Bytes&& m) {
            sent += m.size();
            benchmark::DoNotOptimize(m.data());
        });
    }
    benchmark::DoNotOptimize(sent);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Reassemble(benchmark::State& state) {
    Bytes frame(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<Bytes> msgs;
    gm_frame_cut<Bytes>(frame.data(), frame.size(), 1, [&](Bytes&& m) { msgs.push_back(std::move(m)); });
    gm_frame_assembler a;
    gm_frame_assembler_init(&a);
    size_t done = 0;
    for (auto _ : state) {
        const uint8_t* out = nullptr;
        size_t size = 0;
        for (const auto& m : msgs)
            done += static_cast<size_t>(gm_frame_assembler_push(&a, m.data(), m.size(), &out, &size));
        benchmark::DoNotOptimize(out);
    }
    gm_frame_assembler_free(&a);
    if (done != static_cast<size_t>(state.iterations())) state.SkipWithError("a frame did not complete");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// A typical 1280x720 JPEG is 100-200 KB; 1 MiB is a rich one.
BENCHMARK(BM_Cut)->Arg(150 * 1024)->Arg(1 << 20);
BENCHMARK(BM_Reassemble)->Arg(150 * 1024)->Arg(1 << 20);
BENCHMARK_MAIN();

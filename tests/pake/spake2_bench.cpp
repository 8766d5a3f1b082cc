// One side's whole exchange: start with a fresh random scalar, finish against
// the peer's share, compute its own MAC and check the peer's.
#include <benchmark/benchmark.h>

#include "pake/spake2.h"

namespace {

void BM_Spake2OneSide(benchmark::State& state) {
    const std::string id = "123456789";
    const std::vector<uint8_t> w = gm_spake2_derive_w("123456");
    const std::string offer(1500, 'o'), answer(1500, 'a');
    const std::string context = gm_inet_confirm_context(offer.data(), offer.size(), answer);
    Spake2 host;
    gm_spake2_start(host, 'B', "viewer", id, w, {});
    Spake2 probe;
    gm_spake2_start(probe, 'A', "viewer", id, w, {});
    gm_spake2_finish(host, probe.share, context);
    const std::vector<uint8_t> host_mac = gm_spake2_confirm_mac(host);

    for (auto _ : state) {
        Spake2 viewer;
        gm_spake2_start(viewer, 'A', "viewer", id, w, {});
        bool ok = gm_spake2_finish(viewer, host.share, context);
        std::vector<uint8_t> mac = gm_spake2_confirm_mac(viewer);
        // The host's MAC was made for another viewer share; the check costs the same.
        bool accepted = gm_spake2_check_mac(viewer, host_mac);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(mac);
        benchmark::DoNotOptimize(accepted);
        if (!ok || mac.size() != 32) state.SkipWithError("exchange failed");
    }
}
BENCHMARK(BM_Spake2OneSide)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

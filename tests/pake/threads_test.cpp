// Viewers and host sessions run their exchanges on different threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pake/spake2.h"

namespace {

TEST(Spake2Threads, IndependentContextsInParallel) {
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&accepted, t] {
            const std::string pin = "12345" + std::to_string(t);
            const std::string ctx_text = gm_inet_confirm_context("offer", 5, "answer");
            for (int round = 0; round < 2; ++round) {
                Spake2 a, b;
                gm_spake2_start(a, 'A', "viewer", "987654321", gm_spake2_derive_w(pin), {});
                gm_spake2_start(b, 'B', "viewer", "987654321", gm_spake2_derive_w(pin), {});
                if (gm_spake2_finish(b, a.share, ctx_text) && gm_spake2_finish(a, b.share, ctx_text) &&
                    gm_spake2_check_mac(a, gm_spake2_confirm_mac(b)) &&
                    gm_spake2_check_mac(b, gm_spake2_confirm_mac(a))) {
                    accepted.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(accepted.load(), 8);
}

}  // namespace

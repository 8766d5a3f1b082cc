// The program's clock, replaced for the life of one object: it stands still and moves
// only when the test moves it, or runs on with the real clock from where the test put
// it. One at a time.
//
// A worker that paces itself by the clock can be given pass() as its hook. tick() then
// moves the clock and returns once that worker has run a whole pass at the new time, so
// a test knows the worker has acted on the move instead of hoping it has.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "common/clock.h"
#include "support/waitable.h"

namespace gmtest {

class FakeClock {
public:
    enum class Pace { still, real };

    explicit FakeClock(uint64_t start_ms = 1000000, Pace pace = Pace::still) {
        auto& s = state();
        s.pace_real = pace == Pace::real;
        s.real_at_start = real_ms();
        s.ms = start_ms;
        gm_clock_set(&read);
    }
    ~FakeClock() { gm_clock_set(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    uint64_t now() const { return read(); }
    void set(uint64_t ms) { state().ms = ms - elapsed(); }
    void advance(uint64_t ms) { state().ms += ms; }

    // Moves the clock by ms, then waits until a pass that began after the move has
    // ended. False when none did within limit.
    bool tick(uint64_t ms, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto& s = state();
        const uint64_t before = s.passes.get([&] { return s.count; });
        advance(ms);
        const uint64_t target = now();
        // A pass that read the clock just before the move ends with the old time; the
        // one after it began after the move whatever it reports.
        return s.passes.wait([&] { return s.count >= before + 2 || (ms > 0 && s.count > before && s.last >= target); },
                             limit);
    }

    // The hook for a paced worker: called after each pass with the time it acted on.
    static void pass(uint64_t now) {
        auto& s = state();
        s.passes.with([&] {
            ++s.count;
            s.last = now;
        });
    }

private:
    struct State {
        std::atomic<uint64_t> ms{0};
        std::atomic<bool> pace_real{false};
        std::atomic<uint64_t> real_at_start{0};
        Waitable passes;
        uint64_t count = 0;  // guarded by passes.m, as is last
        uint64_t last = 0;
    };
    static State& state() {
        static State s;
        return s;
    }
    static uint64_t real_ms() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }
    static uint64_t elapsed() {
        auto& s = state();
        return s.pace_real ? real_ms() - s.real_at_start : 0;
    }
    static uint64_t read() { return state().ms + elapsed(); }
};

}  // namespace gmtest

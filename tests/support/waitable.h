// What a test shares with the callbacks it waits for: one mutex, one condition, and a
// wait with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gmtest {

struct Waitable {
    std::mutex m;
    std::condition_variable cv;

    // True as soon as pred() holds (it runs under m), false once limit has passed. The
    // limit only ends a wait that failed, so the default is generous.
    template <typename P>
    bool wait(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, limit, [&] { return pred(); });
    }
    // Runs f under m, then wakes every waiter. The waking is done under m too: a waiter
    // may destroy the object as soon as it wakes.
    template <typename F>
    void with(F f) {
        std::lock_guard lk(m);
        f();
        cv.notify_all();
    }
    // f() read under m.
    template <typename F>
    auto get(F f) {
        std::lock_guard lk(m);
        return f();
    }
};

}  // namespace gmtest

#include "inet/rtc/close_budget.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"

namespace rtc {

namespace {

constexpr uint64_t kLineGapMs = 10000;

std::atomic<size_t> g_left_running{0};

struct LineRate {
    std::mutex m;  // guards the fields below
    bool said = false;
    uint64_t last_ms = 0;
    size_t unsaid = 0;  // overruns since the last line
};

LineRate& line_rate() {
    static auto* r = new LineRate();  // kept to the process's end, like the closes it counts
    return *r;
}

}  // namespace

namespace detail {

void close_left_running() { g_left_running.fetch_add(1); }
void close_finished() { g_left_running.fetch_sub(1); }

void report_close_overrun(const char* who, size_t left, long long waited_ms) {
    LineRate& r = line_rate();
    size_t more;
    {
        std::lock_guard lk(r.m);
        const uint64_t now = gm_now_ms();
        if (r.said && now - r.last_ms < kLineGapMs) {
            ++r.unsaid;
            return;
        }
        r.said = true;
        r.last_ms = now;
        more = r.unsaid;
        r.unsaid = 0;
    }
    char tail[96] = "";
    if (more) std::snprintf(tail, sizeof tail, "; %zu more overrun%s since the last line", more, more == 1 ? "" : "s");
    std::fprintf(stderr,
                 "glimmora: %s: %zu WebRTC close%s still running after %lld ms, left to finish alone "
                 "(%zu in all%s)\n",
                 who, left, left == 1 ? "" : "s", waited_ms, closes_left_running(), tail);
}

}  // namespace detail

size_t closes_left_running() { return g_left_running.load(); }

void close_within(std::vector<std::function<void()>> jobs, std::chrono::milliseconds budget, const char* who,
                  const std::function<bool()>& give_up) {
    if (jobs.empty()) return;
    struct Done {
        std::mutex m;  // guards the fields below
        std::condition_variable cv;
        size_t left = 0;
        bool abandoned = false;  // the waiter is gone: each job still running is counted
    };
    auto done = std::make_shared<Done>();
    // A close that throws has ended; what it held is only released.
    auto run = [](std::function<void()>& job) {
        try {
            job();
        } catch (...) {
        }
        job = nullptr;
    };
    auto finish = [done] {
        std::lock_guard lk(done->m);
        --done->left;
        if (done->abandoned) detail::close_finished();
        done->cv.notify_all();
    };
    std::vector<std::thread> threads;
    for (auto& job : jobs) {
        {
            std::lock_guard lk(done->m);
            ++done->left;
        }
        auto task = std::make_shared<std::function<void()>>(std::move(job));
        try {
            // What the job held is released on its thread too.
            threads.emplace_back([task, run, finish] {
                run(*task);
                finish();
            });
        } catch (const std::exception&) {
            // No thread to be had: the close runs here, unbounded.
            run(*task);
            finish();
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + budget;
    size_t left;
    bool gave_up = false;
    {
        std::unique_lock lk(done->m);
        while (done->left > 0 && std::chrono::steady_clock::now() < deadline) {
            if (give_up && give_up()) {
                gave_up = true;
                break;
            }
            done->cv.wait_for(lk, std::chrono::milliseconds(20));
        }
        left = done->left;
        if (left > 0) {
            done->abandoned = true;
            for (size_t i = 0; i < left; ++i) detail::close_left_running();
        }
    }
    for (auto& t : threads) {
        if (left == 0)
            t.join();
        else
            t.detach();
    }
    if (left == 0) return;
    // An owner that gave up early (a stop cutting a pass of its worker short) has closes
    // that are most likely just about to end: only those still running when the budget
    // is over are an overrun worth a line.
    auto report = [done, who, start, deadline] {
        size_t still;
        {
            std::unique_lock lk(done->m);
            done->cv.wait_until(lk, deadline, [&] { return done->left == 0; });
            still = done->left;
        }
        if (still == 0) return;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        detail::report_close_overrun(who, still, static_cast<long long>(waited.count()));
    };
    if (gave_up) {
        try {
            std::thread(report).detach();
            return;
        } catch (const std::exception&) {
            // No thread for the wait: said now.
        }
    }
    report();
}

}  // namespace rtc

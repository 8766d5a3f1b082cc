// Closes that overrun their budget: left running, counted until they end, and said on
// stderr at most once every 10 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/clock.h"
#include "inet/rtc/close_budget.h"

namespace {

using namespace std::chrono_literals;

// What this process writes on stderr while it lives.
class Stderr {
public:
    Stderr() {
        std::fflush(stderr);
        saved_ = dup(2);
        std::FILE* f = std::tmpfile();
        file_ = f;
        dup2(fileno(f), 2);
    }
    ~Stderr() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::fclose(file_);
    }
    std::vector<std::string> lines() {
        std::fflush(stderr);
        std::vector<std::string> out;
        std::rewind(file_);
        char buf[512];
        while (std::fgets(buf, sizeof buf, file_)) out.emplace_back(buf);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// A close that runs until it is let go.
struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool free = false;
    void release() {
        std::lock_guard lk(m);
        free = true;
        cv.notify_all();
    }
    std::function<void()> job() {
        return [this] {
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return free; });
        };
    }
};

bool left_running_becomes(size_t n) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (rtc::closes_left_running() != n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    return rtc::closes_left_running() == n;
}

std::atomic<uint64_t> g_now{0};
struct FakeClock {
    // Far from any earlier line, so that the first overrun here is said.
    FakeClock() {
        g_now = gm_now_ms() + 1000000000ull;
        gm_clock_set([] { return g_now.load(); });
    }
    ~FakeClock() { gm_clock_set(nullptr); }
    void advance(uint64_t ms) { g_now += ms; }
};

}  // namespace

TEST(CloseBudget, ClosesInTimeAreJoinedAndSayNothing) {
    FakeClock clock;
    Stderr err;
    std::atomic<int> ran{0};
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back([&] { ++ran; });
    jobs.push_back([] { throw std::runtime_error("a close that fails has ended"); });
    rtc::close_within(std::move(jobs), 2000ms, "internet host");
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(rtc::closes_left_running(), 0u);
    EXPECT_TRUE(err.lines().empty());
}

// A close past its budget is left running and counted until it ends, with one line.
TEST(CloseBudget, OverrunIsLeftCountedAndSaidOnce) {
    FakeClock clock;
    Stderr err;
    Hold hold;
    std::atomic<int> ran{0};
    const auto t0 = std::chrono::steady_clock::now();
    rtc::close_within({hold.job(), [&] { ++ran; }}, 300ms, "internet host");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(rtc::closes_left_running(), 1u);
    auto lines = err.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("glimmora: internet host: 1 WebRTC close still running after ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("left to finish alone (1 in all)"), std::string::npos) << lines[0];
    hold.release();
    EXPECT_TRUE(left_running_becomes(0));
}

// An owner that gives up early leaves what still runs, counted at once; a line comes
// only for a close still running when the budget is over.
TEST(CloseBudget, GivingUpEarlySaysOnlyWhatOutlastsTheBudget) {
    FakeClock clock;
    Stderr err;
    for (bool ends_in_time : {true, false}) {
        SCOPED_TRACE(ends_in_time ? "ends within the budget" : "outlasts it");
        clock.advance(10000);
        Hold hold;
        std::atomic<bool> stop{false};
        const auto t0 = std::chrono::steady_clock::now();
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            stop = true;
            if (ends_in_time) {
                std::this_thread::sleep_for(100ms);
                hold.release();
            }
        });
        rtc::close_within({hold.job()}, 1500ms, "internet viewer", [&] { return stop.load(); });
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
        stopper.join();
        if (ends_in_time) {
            EXPECT_TRUE(left_running_becomes(0));
            std::this_thread::sleep_for(1500ms);
            EXPECT_TRUE(err.lines().empty());
            continue;
        }
        EXPECT_EQ(rtc::closes_left_running(), 1u);
        auto until = std::chrono::steady_clock::now() + 5s;
        while (err.lines().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
        auto lines = err.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("glimmora: internet viewer: 1 WebRTC close still running after ", 0), 0u) << lines[0];
        hold.release();
        EXPECT_TRUE(left_running_becomes(0));
    }
}

// A library that hangs every close: one line in 10 s however many overrun, and the
// next line says how many came meanwhile and how many still run.
TEST(CloseBudget, AFloodOfOverrunsIsOneLineEveryTenSeconds) {
    FakeClock clock;
    Stderr err;
    Hold hold;
    for (int i = 0; i < 20; ++i) {
        rtc::close_within({hold.job(), hold.job()}, 1ms, "internet host");
        clock.advance(400);
    }
    EXPECT_EQ(rtc::closes_left_running(), 40u);
    EXPECT_EQ(err.lines().size(), 1u);
    clock.advance(10000);
    rtc::close_within({hold.job()}, 1ms, "internet host");
    auto lines = err.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("(41 in all; 19 more overruns since the last line)"), std::string::npos) << lines[1];
    hold.release();
    EXPECT_TRUE(left_running_becomes(0));
}

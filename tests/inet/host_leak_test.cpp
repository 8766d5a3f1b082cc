// Viewers joining and leaving, a new PIN and sharing stopped and started again give
// back every thread and descriptor they took, on the host's side and the viewer's.
#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "inet/viewer.h"
#include "tests/inet/host_e2e.h"

namespace {

using namespace std::chrono_literals;
using gmtest::InetHostE2E;
using gmtest::kPin;
using gmtest::make_jpeg;

// This process's descriptors by kind and threads by name.
struct Census {
    std::map<std::string, int> fds, threads;
    int fd_total = 0, thread_total = 0;

    std::string text() const {
        std::string s = "descriptors " + std::to_string(fd_total) + " {";
        for (const auto& [k, v] : fds) s += " " + k + ":" + std::to_string(v);
        s += " } threads " + std::to_string(thread_total) + " {";
        for (const auto& [k, v] : threads) s += " " + k + ":" + std::to_string(v);
        return s + " }";
    }
};

Census census() {
    // Idle threads of GLib's shared pool, where GStreamer runs its streaming tasks, end
    // on their own some seconds after their last task; they are not held by anybody.
    g_thread_pool_stop_unused_threads();
    Census c;
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
            char target[256];
            const ssize_t n = readlinkat(own, e->d_name, target, sizeof target - 1);
            std::string kind = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
            if (kind.rfind("anon_inode:", 0) != 0) kind = kind.substr(0, kind.find(':'));
            ++c.fds[kind];
            ++c.fd_total;
        }
        closedir(d);
    }
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm("/proc/self/task/" + std::string(e->d_name) + "/comm");
            std::string name;
            std::getline(comm, name);
            ++c.threads[name];
            ++c.thread_total;
        }
        closedir(d);
    }
    return c;
}

// Polls until both counts are back to those of `idle`: teardown finishes on threads of
// its own after the calls return.
Census settled(const Census& idle, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Census c = census();
        if ((c.fd_total <= idle.fd_total && c.thread_total <= idle.thread_total) ||
            std::chrono::steady_clock::now() > deadline)
            return c;
        std::this_thread::sleep_for(100ms);
    }
}

// The counts once they have held still for two seconds: what the process keeps when
// nothing is being torn down any more.
Census quiet(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Census last = census();
    for (int still = 0; still < 20 && std::chrono::steady_clock::now() < deadline; ++still) {
        std::this_thread::sleep_for(100ms);
        Census c = census();
        if (c.fd_total != last.fd_total || c.thread_total != last.thread_total) still = -1;
        last = std::move(c);
    }
    return last;
}

struct Seen : gmtest::Waitable {
    std::vector<unsigned> codes;
    size_t frames = 0;
    static void frame(void* u, const uint8_t*, size_t) {
        auto* s = static_cast<Seen*>(u);
        s->with([&] { ++s->frames; });
    }
    static void status(void* u, unsigned code) {
        auto* s = static_cast<Seen*>(u);
        s->with([&] { s->codes.push_back(code); });
    }
};

TEST_F(InetHostE2E, ViewerSessionsAPinChangeAndARestartGiveBackThreadsAndDescriptors) {
    start_service();
    start_host("358979323");
    const auto pic = make_jpeg(640, 360);
    // A scripted viewer in a process of its own watches, then quits without a word.
    auto process_session = [&] {
        auto v = watching(1);
        gm_inet_share_push_frame(host, pic.data(), pic.size());
        EXPECT_FALSE(v->until("frame").is_null());
        v.reset();
        EXPECT_TRUE(reports.wait_for(GM_SHARE_ONLINE, 0, 60s));
    };
    // The program's own viewer in this process watches and stops.
    auto own_session = [&] {
        Seen seen;
        gm_inet_view* v = gm_inet_view_start(url.c_str(), id_.c_str(), kPin, Seen::frame, Seen::status, &seen);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(reports.wait_for(GM_SHARE_ONLINE, 1, 30s));
        EXPECT_TRUE(seen.wait(
            [&] {
                gm_inet_share_push_frame(host, pic.data(), pic.size());
                return seen.frames > 0;
            },
            30s));
        gm_inet_view_stop(v);
        EXPECT_TRUE(reports.wait_for(GM_SHARE_ONLINE, 0, 60s));
    };
    // GStreamer's and libsoup's one-time state comes with the first connections.
    process_session();
    own_session();
    const Census idle = quiet(60s);
    std::printf("idle: %s\n", idle.text().c_str());

    for (int i = 0; i < 3; ++i) process_session();
    own_session();
    // A new PIN drops a watching viewer.
    {
        auto v = watching(1);
        gm_inet_share_set_pin(host, "864209");
        EXPECT_TRUE(reports.wait_for(GM_SHARE_ONLINE, 0));
        EXPECT_FALSE(v->until("closed", 10s).is_null());
        gm_inet_share_set_pin(host, kPin);
    }
    // Sharing off while watched, and on again.
    {
        auto v = watching(1);
        gm_inet_share_stop(host);
        host = nullptr;
        reports.with([&] { reports.got.clear(); });
        start_host("358979323");
    }
    process_session();
    std::printf("after the sessions: %s\n", census().text().c_str());

    const Census end = settled(idle, 60s);
    std::printf("settled: %s\n", end.text().c_str());
    EXPECT_LE(end.fd_total, idle.fd_total) << "idle " << idle.text() << "\nend  " << end.text();
    EXPECT_LE(end.thread_total, idle.thread_total) << "idle " << idle.text() << "\nend  " << end.text();
}

}  // namespace

// The internet viewer against the signalling service and a scripted host on the
// adapter, all on 127.0.0.1; coturn for the relayed path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "inet/rtc/coturn.h"
#include "inet/viewer.h"
#include "inet/viewer_host.h"
#include "support/fake_clock.h"
#include "support/waitable.h"
#include "tools/service_harness.h"

using gmtest::FakeClock;
using gmtest::ScriptedHost;
using namespace std::chrono_literals;

namespace {

constexpr char kId[] = "123456789";
constexpr char kPin[] = "123456";

// What the owner of a viewer saw, in order: frames as their bytes, statuses as codes.
struct Seen : gmtest::Waitable {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<unsigned> statuses;
    std::vector<char> order;  // 'f' for a frame, 's' for a status
    std::thread::id status_thread;
    std::atomic<int> frame_sleep_ms{0};
    std::atomic<bool> in_frame{false};

    static void on_frame(void* user, const uint8_t* data, size_t size) {
        auto* s = static_cast<Seen*>(user);
        {
            std::lock_guard lk(s->m);
            s->in_frame = true;
            s->cv.notify_all();
        }
        if (int ms = s->frame_sleep_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::lock_guard lk(s->m);
        s->frames.emplace_back(data, data + size);
        s->order.push_back('f');
        s->in_frame = false;
        s->cv.notify_all();
    }
    static void on_status(void* user, unsigned code) {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard lk(s->m);
        s->statuses.push_back(code);
        s->order.push_back('s');
        s->status_thread = std::this_thread::get_id();
        s->cv.notify_all();
    }
    std::vector<unsigned> codes() {
        return get([&] { return statuses; });
    }
    size_t frame_count() {
        return get([&] { return frames.size(); });
    }
};

struct ViewerHandle {
    gm_inet_view* v = nullptr;
    ViewerHandle(const std::string& server, const char* id, const char* pin, Seen& seen)
        : v(gm_inet_view_start(server.c_str(), id, pin, Seen::on_frame, Seen::on_status, &seen)) {}
    ~ViewerHandle() { gm_inet_view_stop(v); }
};

std::vector<uint8_t> frame_of(size_t n, uint8_t seed) {
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
    return f;
}

std::string server_url(const ServiceProcess& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

}  // namespace

// The whole road, direct and through the relay: PIN proof, frames whole and in order
// with the first before status 1, chunks that cannot be put together dropped while
// later frames still come, the host's name and the relay flag, and the end of the
// host's connection as status 5.
TEST(InetViewer, ProvesThePinAndShowsWholeFramesDirectAndRelayed) {
    gmtest::Coturn turn;
    ASSERT_TRUE(turn.running());
    for (bool relay : {false, true}) {
        SCOPED_TRACE(relay ? "relayed" : "direct");
        if (relay)
            setenv("GM_INET_RELAY_ONLY", "1", 1);
        else
            unsetenv("GM_INET_RELAY_ONLY");
        ServiceProcess service({"--ice", turn.servers().dump()});
        ASSERT_TRUE(service.running());
        ScriptedHost host(service.port(), kId, "Kitchen - Cam", {});
        ASSERT_TRUE(host.wait_registered());
        Seen seen;
        ViewerHandle viewer(server_url(service), "123 456-789", kPin, seen);
        ASSERT_NE(viewer.v, nullptr);
        ASSERT_TRUE(host.wait_streamable());
        EXPECT_EQ(host.confirms(), 1);

        const auto a = frame_of(150000, 1), b = frame_of(10, 2), c = frame_of(70000, 3);
        host.send_frame(a, 1);
        ASSERT_TRUE(seen.wait([&] { return seen.statuses.size() == 1; }));
        EXPECT_EQ(gm_inet_view_is_relay(viewer.v), relay ? 1 : 0);
        char name[8];
        gm_inet_view_get_name(viewer.v, name, sizeof name);
        EXPECT_STREQ(name, "Kitchen");  // cut to the buffer

        // A continuation whose total differs from the frame's.
        host.send_raw(2, 0, 100000, 65524, 0xA1);
        host.send_raw(2, 65524, 100001, 1000, 0xA2);
        // A chunk that runs past the frame's end, first and later ones.
        host.send_raw(3, 0, 100, 200, 0xB1);
        host.send_raw(4, 0, 70000, 65524, 0xB2);
        host.send_raw(4, 65524, 70000, 5000, 0xB3);
        // A total one byte above the limit, with the rest of it.
        host.send_raw(5, 0, GM_FRAME_MAX_BYTES + 1, 65524, 0xC1);
        host.send_raw(5, 65524, GM_FRAME_MAX_BYTES + 1, 65524, 0xC2);
        host.send_frame(b, 6);
        host.send_frame(c, 7);
        ASSERT_TRUE(seen.wait([&] { return seen.frames.size() >= 3; }));
        {
            std::lock_guard lk(seen.m);
            ASSERT_EQ(seen.frames.size(), 3u);
            EXPECT_EQ(seen.frames[0], a);
            EXPECT_EQ(seen.frames[1], b);
            EXPECT_EQ(seen.frames[2], c);
            EXPECT_EQ(std::string(seen.order.begin(), seen.order.end()), "fsff");
            EXPECT_EQ(seen.statuses, std::vector<unsigned>{1});
        }

        host.close_peer();
        ASSERT_TRUE(seen.wait([&] { return seen.statuses.size() == 2; }));
        EXPECT_EQ(seen.codes(), (std::vector<unsigned>{1, 5}));
    }
    unsetenv("GM_INET_RELAY_ONLY");
}

// A host with another PIN: its confirmation fails the check, the viewer says so and
// never reveals its own.
TEST(InetViewer, WrongPinGivesBadPinAndNoConfirmation) {
    ServiceProcess service({});
    ASSERT_TRUE(service.running());
    ScriptedHost host(service.port(), kId, "Porch", {.pin = "654321"});
    ASSERT_TRUE(host.wait_registered());
    Seen seen;
    ViewerHandle viewer(server_url(service), kId, kPin, seen);
    ASSERT_NE(viewer.v, nullptr);
    ASSERT_TRUE(seen.wait([&] { return !seen.statuses.empty(); }));
    EXPECT_EQ(seen.codes(), std::vector<unsigned>{2});
    EXPECT_EQ(host.offers(), 1);
    // Whatever the viewer sent before its socket closed reaches the host before the
    // service's word that it left.
    gm_inet_view_stop(viewer.v);
    viewer.v = nullptr;
    ASSERT_TRUE(host.wait_gone());
    EXPECT_EQ(host.confirms(), 0);
    EXPECT_EQ(seen.frame_count(), 0u);
}

// A host that takes "hi" and says nothing: the watchdog ends the viewer 20 s after its
// start, by the viewer's clock, and only once.
TEST(InetViewer, SilentHostEndsByTheWatchdog) {
    ServiceProcess service({});
    ASSERT_TRUE(service.running());
    ScriptedHost host(service.port(), kId, "Porch", {.silent = true});
    ASSERT_TRUE(host.wait_registered());
    FakeClock clock(gm_now_ms());  // from where the real clock stands
    Seen seen;
    ViewerHandle viewer(server_url(service), kId, kPin, seen);
    ASSERT_NE(viewer.v, nullptr);
    ASSERT_TRUE(host.wait_hi());
    ASSERT_TRUE(host.wait([](const auto& s) { return s.offers == 1; }));
    clock.advance(GM_VIEW_WATCHDOG_MS - 1);
    EXPECT_FALSE(seen.wait([&] { return !seen.statuses.empty(); }, 400ms));
    clock.advance(2);
    ASSERT_TRUE(seen.wait([&] { return !seen.statuses.empty(); }, 5s));
    clock.advance(GM_VIEW_WATCHDOG_MS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(seen.codes(), std::vector<unsigned>{5});
}

// Each refusal becomes its code; malformed messages and a second "ice" before it change
// nothing, and nothing follows the first final code: not the socket's end, nor the
// watchdog.
TEST(InetViewer, RefusalsGiveTheirCodeAndNothingFollows) {
    struct Case {
        gm_sig refusal;
        unsigned code;
    } cases[] = {{gm_sig::badpin, 2}, {gm_sig::locked, 3}, {gm_sig::slow, 3}, {gm_sig::busy, 4}, {gm_sig::bad, 5}};
    FakeClock clock(gm_now_ms());
    for (const auto& c : cases) {
        SCOPED_TRACE(gm_sig_name(c.refusal));
        ServiceProcess service({});
        ASSERT_TRUE(service.running());
        ScriptedHost host(service.port(), kId, "Porch", {.silent = true});
        ASSERT_TRUE(host.wait_registered());
        Seen seen;
        ViewerHandle viewer(server_url(service), kId, kPin, seen);
        ASSERT_NE(viewer.v, nullptr);
        ASSERT_TRUE(host.wait_hi());
        host.send_to({{"t", 5}});
        host.send_to({{"t", gm_json::array({"badpin"})}});
        host.send_to({{"t", "answer"}, {"sdp", 5}});
        host.send_to({{"t", "ice"}, {"name", 7}});
        host.send_to({{"t", "cand"}, {"c", "not a candidate"}, {"mid", "0"}});
        host.send_to({{"t", "nonsense"}});
        host.send_to(gm_sig_ice("Other", gm_json::array()));  // a viewer negotiates once
        host.send_to(gm_sig_plain(c.refusal));
        ASSERT_TRUE(seen.wait([&] { return !seen.statuses.empty(); }));
        char name[16];
        gm_inet_view_get_name(viewer.v, name, sizeof name);
        EXPECT_STREQ(name, "Porch");
        service.stop();
        clock.advance(GM_VIEW_WATCHDOG_MS + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(seen.codes(), std::vector<unsigned>{c.code});
    }
}

// ICE servers that cannot be used make no connection: status 5 at once, and no offer.
TEST(InetViewer, UnusableIceServersEndAtOnce) {
    ServiceProcess service({"--ice", R"([{"urls":"stun:stun.example.org","username":5}])"});
    ASSERT_TRUE(service.running());
    ScriptedHost host(service.port(), kId, "Porch", {.silent = true});
    ASSERT_TRUE(host.wait_registered());
    FakeClock clock;  // the watchdog cannot run out meanwhile
    Seen seen;
    ViewerHandle viewer(server_url(service), kId, kPin, seen);
    ASSERT_NE(viewer.v, nullptr);
    ASSERT_TRUE(seen.wait([&] { return !seen.statuses.empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(seen.codes(), std::vector<unsigned>{5});
    EXPECT_EQ(host.offers(), 0);
}

TEST(InetViewer, NoHostSharingGivesNotSharing) {
    ServiceProcess service({});
    ASSERT_TRUE(service.running());
    Seen seen;
    ViewerHandle viewer(server_url(service), kId, kPin, seen);
    ASSERT_NE(viewer.v, nullptr);
    ASSERT_TRUE(seen.wait([&] { return !seen.statuses.empty(); }));
    EXPECT_EQ(seen.codes(), std::vector<unsigned>{6});
    char name[16] = "x";
    gm_inet_view_get_name(viewer.v, name, sizeof name);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(gm_inet_view_is_relay(viewer.v), 0);
}

TEST(InetViewer, StartRefusesBadArgumentsAndReportsAnUnusableServer) {
    Seen seen;
    struct Bad {
        const char* id;
        const char* pin;
        gm_view_frame_fn frame;
        gm_view_status_fn status;
    } bad[] = {{"12345678", kPin, Seen::on_frame, Seen::on_status},
               {"012345678", kPin, Seen::on_frame, Seen::on_status},
               {nullptr, kPin, Seen::on_frame, Seen::on_status},
               {kId, nullptr, Seen::on_frame, Seen::on_status},
               {kId, kPin, nullptr, Seen::on_status},
               {kId, kPin, Seen::on_frame, nullptr}};
    for (const auto& b : bad)
        EXPECT_EQ(gm_inet_view_start("ws://127.0.0.1:1", b.id, b.pin, b.frame, b.status, &seen), nullptr);
    EXPECT_TRUE(seen.codes().empty());
    gm_inet_view_stop(nullptr);
    char untouched[4] = "abc";
    gm_inet_view_get_name(nullptr, untouched, 0);
    EXPECT_STREQ(untouched, "abc");
    gm_inet_view_get_name(nullptr, untouched, sizeof untouched);
    EXPECT_STREQ(untouched, "");
    EXPECT_EQ(gm_inet_view_is_relay(nullptr), 0);

    // An address the socket refuses at once: status 5 on this thread, before the handle.
    {
        ViewerHandle v("ws://[broken", kId, kPin, seen);
        ASSERT_NE(v.v, nullptr);
        std::lock_guard lk(seen.m);
        EXPECT_EQ(seen.statuses, std::vector<unsigned>{5});
        EXPECT_EQ(seen.status_thread, std::this_thread::get_id());
    }
    // Nobody listening: the socket fails later, with the same code.
    Seen later;
    {
        ViewerHandle v("ws://127.0.0.1:1", kId, kPin, later);
        ASSERT_NE(v.v, nullptr);
        ASSERT_TRUE(later.wait([&] { return !later.statuses.empty(); }));
    }
    EXPECT_EQ(later.codes(), std::vector<unsigned>{5});
}

// A stop while a frame is being handled waits for it; after the stop nothing reaches
// the owner, though closing the channel and the connection fires their handlers.
TEST(InetViewer, StopWaitsForARunningCallbackAndNothingFollows) {
    ServiceProcess service({});
    ASSERT_TRUE(service.running());
    ScriptedHost host(service.port(), kId, "Porch", {});
    ASSERT_TRUE(host.wait_registered());
    Seen seen;
    auto* v = gm_inet_view_start(server_url(service).c_str(), kId, kPin, Seen::on_frame, Seen::on_status, &seen);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(host.wait_streamable());
    host.send_frame(frame_of(1000, 1), 1);
    ASSERT_TRUE(seen.wait([&] { return seen.statuses.size() == 1; }));
    seen.frame_sleep_ms = 400;
    host.send_frame(frame_of(1000, 2), 2);
    ASSERT_TRUE(seen.wait([&] { return seen.in_frame.load(); }, 10s));
    const auto t0 = std::chrono::steady_clock::now();
    gm_inet_view_stop(v);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(seen.in_frame.load());
    EXPECT_EQ(seen.frame_count(), 2u);
    EXPECT_LT(took, std::chrono::seconds(5));
    seen.frame_sleep_ms = 0;
    host.send_frame(frame_of(1000, 3), 3);
    host.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(seen.frame_count(), 2u);
    EXPECT_EQ(seen.codes(), std::vector<unsigned>{1});
}

// A host that names each of its addresses as a host and as a server-reflexive candidate
// (as a peer on a public address does), trickled or written into its answer, while
// the viewer goes through the relay only: the picture arrives and the viewer lives
// (libnice 0.1.21 aborted the process on this).
TEST(InetViewer, RelayedViewerLivesThroughAHostsDuplicateCandidates) {
    gmtest::Coturn turn;
    ASSERT_TRUE(turn.running());
    setenv("GM_INET_RELAY_ONLY", "1", 1);
    using Twins = ScriptedHost::Script::Twins;
    for (Twins twins : {Twins::trickled, Twins::in_answer}) {
        SCOPED_TRACE(twins == Twins::trickled ? "trickled" : "in the answer");
        ServiceProcess service({"--ice", turn.servers().dump()});
        ASSERT_TRUE(service.running());
        ScriptedHost host(service.port(), kId, "Porch", {.twins = twins});
        ASSERT_TRUE(host.wait_registered());
        Seen seen;
        ViewerHandle viewer(server_url(service), kId, kPin, seen);
        ASSERT_NE(viewer.v, nullptr);
        ASSERT_TRUE(host.wait_streamable());
        const auto picture = frame_of(100000, 4);
        host.send_frame(picture, 1);
        ASSERT_TRUE(seen.wait([&] { return seen.statuses.size() == 1; }));
        EXPECT_EQ(seen.codes(), std::vector<unsigned>{1});
        std::lock_guard lk(seen.m);
        ASSERT_EQ(seen.frames.size(), 1u);
        EXPECT_EQ(seen.frames[0], picture);
        EXPECT_EQ(gm_inet_view_is_relay(viewer.v), 1);
    }
    unsetenv("GM_INET_RELAY_ONLY");
}

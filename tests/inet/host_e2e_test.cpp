// The internet host end to end: the signalling service and coturn on 127.0.0.1, and
// scripted viewers on the WebRTC adapter in processes of their own.
#include "inet/viewer.h"
#include "tests/inet/host_e2e.h"
#include "tests/inet/rtc/coturn.h"

namespace {

using namespace std::chrono_literals;
using gmtest::InetHostE2E;
using gmtest::kPin;
using gmtest::make_jpeg;
using nlohmann::json;

TEST_F(InetHostE2E, RightPinGetsNumberedFramesAThirdIsBusyAndANewPinDropsAll) {
    start_service();
    start_host();
    auto v1 = watching(1);
    EXPECT_EQ(gm_inet_share_viewer_count(host), 1);
    int direct = -1, relay = -1;
    gm_inet_share_counts(host, &direct, &relay);
    EXPECT_EQ(direct, 1);
    EXPECT_EQ(relay, 0);

    // 65524 bytes go as one message, more as two; the viewer puts whole JPEGs together.
    const std::vector<uint8_t> frames[] = {make_jpeg(1280, 720), make_jpeg(640, 480, 9), make_jpeg(1280, 720, 77)};
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        // One at a time: pushed back to back, the third could meet a full backlog.
        gm_inet_share_push_frame(host, frames[seq - 1].data(), frames[seq - 1].size());
        json f = v1->until("frame");
        ASSERT_FALSE(f.is_null()) << seq;
        EXPECT_EQ(f.value("seq", 0u), seq);
        EXPECT_EQ(f.value("len", size_t{0}), frames[seq - 1].size());
        EXPECT_EQ(f.value("w", 0), seq == 2 ? 640 : 1280);
    }
    auto v2 = watching(2);
    auto v3 = viewer();
    ASSERT_FALSE(v3->until("ice").is_null());
    json refused = v3->until("refused");
    EXPECT_EQ(refused.value("why", ""), "busy");
    EXPECT_EQ(gm_inet_share_viewer_count(host), 2);

    // A new PIN: both connections end without a word to the viewers.
    gm_inet_share_set_pin(host, "135791");
    EXPECT_TRUE(reports.wait_for(GM_SHARE_ONLINE, 0));
    for (auto* v : {v1.get(), v2.get()})
        EXPECT_FALSE(v->until("closed", 5s).is_null()) << "the viewer's channel stayed open";
    EXPECT_EQ(gm_inet_share_viewer_count(host), 0);
}

// The program's own internet viewer watches the host: the share name, pictures with the
// right PIN, status 2 with a wrong one.
TEST_F(InetHostE2E, TheProgramsViewerWatches) {
    start_service();
    start_host("123123123");
    struct Seen : gmtest::Waitable {
        std::vector<unsigned> codes;
        std::vector<size_t> frames;
    };
    auto frame = [](void* u, const uint8_t*, size_t n) {
        auto* s = static_cast<Seen*>(u);
        s->with([&] { s->frames.push_back(n); });
    };
    auto status = [](void* u, unsigned code) {
        auto* s = static_cast<Seen*>(u);
        s->with([&] { s->codes.push_back(code); });
    };
    Seen good, bad;
    gm_inet_view* v = gm_inet_view_start(url.c_str(), "123 123 123", kPin, frame, status, &good);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(reports.wait_for(GM_SHARE_ONLINE, 1, 20s));
    const auto pic = make_jpeg(1280, 720);
    for (int i = 0; i < 3; ++i) {
        gm_inet_share_push_frame(host, pic.data(), pic.size());
        good.wait([&] { return good.frames.size() > static_cast<size_t>(i); }, 10s);
    }
    EXPECT_EQ(good.frames, std::vector<size_t>(3, pic.size()));
    EXPECT_EQ(good.codes, std::vector<unsigned>{1});
    char name[64];
    gm_inet_view_get_name(v, name, sizeof name);
    EXPECT_STREQ(name, "PC - Cam");
    gm_inet_view* w = gm_inet_view_start(url.c_str(), "123123123", "000000", frame, status, &bad);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(bad.wait([&] { return !bad.codes.empty(); }, 20s));
    EXPECT_EQ(bad.codes, std::vector<unsigned>{2});
    gm_inet_view_stop(w);
    gm_inet_view_stop(v);
    EXPECT_TRUE(reports.wait_for(GM_SHARE_ONLINE, 0));
}

TEST_F(InetHostE2E, WrongPinsAreCountedAndTheFifthLocksTheId) {
    start_service();
    start_host("271828182");
    // Four viewers with another PIN find the host's confirmation wrong and leave; the
    // host counts each at its "gone".
    for (int i = 0; i < 4; ++i) {
        auto v = viewer("000000");
        json proof = v->until("proof");
        ASSERT_FALSE(proof.is_null());
        EXPECT_FALSE(proof.value("ok", true));
        EXPECT_FALSE(v->until("wsclosed").is_null());
    }
    // The fifth confirms anyway and is told "badpin"; the host then asks for the lock.
    auto v5 = viewer("000000", {"--confirm-anyway"});
    EXPECT_EQ(v5->until("refused").value("why", ""), "badpin");
    v5.reset();
    // The lock arrives with the service right after the fifth failure; a viewer with
    // the right PIN is refused from then on.
    std::string why;
    for (int i = 0; i < 20 && why != "locked"; ++i) {
        auto v = viewer();
        json first = v->next(10s);
        why = first.value("t", "") == "refused" ? first.value("why", "") : "";
        if (why != "locked") std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(why, "locked");
    EXPECT_EQ(gm_inet_share_viewer_count(host), 0);
}

// Guessers of the PIN that read a wrong proof from the host's confirmation and, instead
// of confirming or leaving, keep their sockets and let their connections fail
// (--break-dtls: the host's certificate check ends each connection at once).
class InetHostGuessers : public InetHostE2E {
protected:
    void SetUp() override {
        // The service would end an unconfirmed viewer after 15 s and take no more than
        // four from one address; here it keeps them all.
        start_service({"--confirm-timeout", "60", "--viewers-per-network", "16"});
    }
    std::vector<std::unique_ptr<gmtest::ChildProcess>> guessers(int n) {
        std::vector<std::unique_ptr<gmtest::ChildProcess>> out;
        for (int i = 0; i < n; ++i) out.push_back(viewer("000000", {"--break-dtls"}));
        for (auto& g : out) EXPECT_EQ(g->until("proof"), json({{"t", "proof"}, {"ok", false}}));
        return out;
    }
    // One viewer with the right PIN: "in" once the host has counted it as a viewer and
    // it has left again (so its leaving was no failed attempt), else what it was refused.
    std::string try_right_pin() {
        auto v = viewer();
        json first = v->next(5s);
        if (first.is_object() && first.value("t", "") == "refused") return first.value("why", "");
        if (!reports.wait_for(GM_SHARE_ONLINE, 1)) return "not counted";
        v.reset();
        return reports.wait_for(GM_SHARE_ONLINE, 0) ? "in" : "not gone";
    }
    // Viewers with the right PIN until one is refused "locked" (true) or none is tried
    // after the deadline.
    bool locked_by(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const std::string got = try_right_pin();
            if (got == "locked") return true;
            if (got != "in" || std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(200ms);
        }
    }
};

// Five of them still connected bring the lock, well before the host's 15 s sweep could
// have counted any of them.
TEST_F(InetHostGuessers, FiveWhoseConnectionsFailBringTheLockBeforeTheSweep) {
    start_host("662607015");
    const auto t0 = std::chrono::steady_clock::now();
    auto five = guessers(5);
    const bool locked = locked_by(t0 + 10s);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("locked: %s after %.1f s\n", locked ? "yes" : "no", secs);
    EXPECT_TRUE(locked);
    EXPECT_LT(secs, 15.0) << "every offer came after t0: the sweep may have counted them";
    // Counted at their connections' end, not at their leaving: they are all still there.
    for (auto& g : five) EXPECT_TRUE(g->until("wsclosed", 0ms).is_null());
}

// Counted at its connection's end, a guesser is not counted again when it leaves; with
// one viewer that leaves on a wrong PIN, four of them make the five.
TEST_F(InetHostGuessers, EachIsCountedOnceWhicheverRoadEndsIt) {
    start_host("662607016");
    {
        auto four = guessers(4);
        std::this_thread::sleep_for(500ms);  // their connections' end reaches the host first
    }
    std::this_thread::sleep_for(500ms);  // and then their "gone"
    ASSERT_EQ(try_right_pin(), "in") << "four failures, counted once each, lock nothing";
    auto wrong = viewer("000000");
    EXPECT_EQ(wrong->until("proof"), json({{"t", "proof"}, {"ok", false}}));
    EXPECT_FALSE(wrong->until("wsclosed").is_null());
    EXPECT_TRUE(locked_by(std::chrono::steady_clock::now() + 10s));
}

TEST_F(InetHostE2E, AnAnswerChangedInTransitFailsTheProof) {
    start_service();
    start_host("161803398");
    for (const char* tamper : {"--tamper-sdp", "--tamper-cb"}) {
        auto v = viewer(kPin, {tamper});
        json proof = v->until("proof");
        ASSERT_FALSE(proof.is_null()) << tamper;
        EXPECT_FALSE(proof.value("ok", true)) << tamper;
        v.reset();
    }
    // Confirming anyway does not get in either: a changed SDP gives the viewer other keys.
    auto w = viewer(kPin, {"--tamper-sdp", "--confirm-anyway"});
    EXPECT_EQ(w->until("refused").value("why", ""), "badpin");
    EXPECT_EQ(gm_inet_share_viewer_count(host), 0);
    std::lock_guard lk(reports.m);
    for (const auto& [state, viewers] : reports.got) EXPECT_EQ(viewers, 0);
}

TEST_F(InetHostE2E, RelayOnlyIsCountedViaRelay) {
    gmtest::Coturn turn;
    ASSERT_TRUE(turn.running());
    start_service({"--ice", turn.servers().dump()});
    setenv("GM_INET_RELAY_ONLY", "1", 1);
    start_host("577215664");
    auto v = watching(1);
    unsetenv("GM_INET_RELAY_ONLY");
    int direct = -1, relay = -1;
    gm_inet_share_counts(host, &direct, &relay);
    EXPECT_EQ(direct, 0);
    EXPECT_EQ(relay, 1);
    const auto f = make_jpeg(320, 240);
    gm_inet_share_push_frame(host, f.data(), f.size());
    EXPECT_EQ(v->until("frame").value("seq", 0), 1) << "pictures pass the relay";
}

// The host faces a viewer that names each address as a host and as a server-reflexive
// candidate, through the relay only: it connects and sends pictures.
TEST_F(InetHostE2E, RelayedHostTakesAViewersDuplicateCandidates) {
    gmtest::Coturn turn;
    ASSERT_TRUE(turn.running());
    start_service({"--ice", turn.servers().dump()});
    setenv("GM_INET_RELAY_ONLY", "1", 1);
    start_host("271828182");
    auto v = viewer(kPin, {"--twins"});
    unsetenv("GM_INET_RELAY_ONLY");
    ASSERT_TRUE(v->until("proof").value("ok", false));
    ASSERT_FALSE(v->until("open").is_null());
    ASSERT_TRUE(reports.wait_for(GM_SHARE_ONLINE, 1));
    const auto f = make_jpeg(320, 240);
    gm_inet_share_push_frame(host, f.data(), f.size());
    EXPECT_EQ(v->until("frame").value("seq", 0), 1);
}

TEST_F(InetHostE2E, AViewerThatStopsReadingIsSkippedWhileTheOtherKeepsEveryFrame) {
    start_service();
    start_host("141421356");
    auto fast = watching(1);
    auto slow = watching(2);
    slow->signal(SIGSTOP);
    // Ten pictures a second as the encoder sends them; together far more than the
    // stopped viewer's transport takes in before it stops acknowledging.
    const auto pic = make_jpeg(640, 360, 3);
    std::printf("picture of %zu bytes\n", pic.size());
    constexpr uint32_t kFrames = 60;
    for (uint32_t i = 0; i < kFrames; ++i) {
        gm_inet_share_push_frame(host, pic.data(), pic.size());
        std::this_thread::sleep_for(100ms);
    }
    std::vector<uint32_t> got;
    for (json f = fast->until("frame", 10s); !f.is_null();
         f = got.size() < kFrames ? fast->until("frame", 10s) : json())
        got.push_back(f.value("seq", 0u));
    ASSERT_EQ(got.size(), kFrames) << "the reading viewer missed frames";
    for (uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(got[i], i + 1);
    slow->signal(SIGCONT);
    std::vector<uint32_t> slow_got;
    for (json f = slow->until("frame", 3s); !f.is_null(); f = slow->until("frame", 3s))
        slow_got.push_back(f.value("seq", 0u));
    EXPECT_LT(slow_got.size(), static_cast<size_t>(kFrames)) << "the stopped viewer was not skipped";
    for (size_t i = 1; i < slow_got.size(); ++i)
        EXPECT_LT(slow_got[i - 1], slow_got[i]) << "whole frames only, in order";
}

// A viewer sends on "frames", which no viewer does: its session ends at once (its channel
// closes), and the other viewer keeps getting every picture.
TEST_F(InetHostE2E, AViewerThatSendsOnFramesIsEnded) {
    start_service();
    start_host("161803398");
    auto quiet = watching(1);
    auto sender = viewer(kPin, {"--send-junk", "1"});
    ASSERT_TRUE(sender->until("proof").value("ok", false));
    ASSERT_FALSE(sender->until("open").is_null());
    EXPECT_FALSE(sender->until("closed", 20s).is_null()) << "the sending viewer's channel stayed open";
    EXPECT_TRUE(reports.wait_for(GM_SHARE_ONLINE, 1));
    EXPECT_EQ(gm_inet_share_viewer_count(host), 1);
    const auto pic = make_jpeg(640, 360, 5);
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        gm_inet_share_push_frame(host, pic.data(), pic.size());
        json f = quiet->until("frame");
        ASSERT_FALSE(f.is_null()) << seq;
        EXPECT_EQ(f.value("len", size_t{0}), pic.size());
    }
    EXPECT_TRUE(sender->until("frame", 500ms).is_null()) << "an ended viewer still got pictures";
}

TEST_F(InetHostE2E, StoppingWithTwoViewersReturnsWithinASecond) {
    start_service();
    const char* env = std::getenv("GM_HOST_STOP_ROUNDS");
    const int rounds = env ? std::atoi(env) : 2;
    const auto f = make_jpeg(1280, 720);
    for (int round = 0; round < rounds; ++round) {
        reports.with([&] { reports.got.clear(); });
        start_host("112358132");
        auto v1 = watching(1);
        auto v2 = watching(2);
        for (int i = 0; i < 5; ++i) gm_inet_share_push_frame(host, f.data(), f.size());
        const auto t0 = std::chrono::steady_clock::now();
        gm_inet_share_stop(host);
        host = nullptr;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        std::printf("stop round %d: %lld ms\n", round + 1, static_cast<long long>(ms.count()));
        EXPECT_LT(ms.count(), 1000) << "round " << round + 1;
    }
}

}  // namespace

// The internet host against a signalling service scripted by the test: registration,
// keep-alive, back-off, "taken", and the handling of the viewers' inner messages, with
// the host's clock moved by hand.
#include <gtest/gtest.h>

#include <set>

#include "inet/rtc/rtc.h"
#include "pake/hex.h"
#include "pake/spake2.h"
#include "tests/inet/host_harness.h"

namespace {

using namespace std::chrono_literals;
using gmtest::HostClock;
using gmtest::Reports;
using gmtest::ScriptedService;
using nlohmann::json;

const std::string kSecret(64, 'c');

struct Host {
    gm_inet_sharer* h = nullptr;
    Host(const std::string& server, Reports* r, const char* id = "123456789", const char* pin = "123456",
         const char* name = "PC - Cam") {
        h = gm_inet_share_start(server.c_str(), id, kSecret.c_str(), pin, name, Reports::on_status, r);
    }
    ~Host() { gm_inet_share_stop(h); }
};

// The "to" replies the host sent to sid so far; s.m held.
std::vector<std::string> replies_locked(ScriptedService& s, const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& j : s.received)
        if (j.is_object() && j.value("t", "") == "to" && j.value("sid", "") == sid && j["msg"].is_object())
            out.push_back(j["msg"].value("t", ""));
    return out;
}

std::vector<std::string> replies(ScriptedService& s, const std::string& sid) {
    std::lock_guard lk(s.m);
    return replies_locked(s, sid);
}

json from(const std::string& sid, const json& inner) { return {{"t", "from"}, {"sid", sid}, {"msg", inner}}; }

// A real offer of the "frames" channel, as a viewer's connection makes it.
std::string real_offer() {
    rtc::PeerConnection pc;
    gmtest::Waitable w;
    std::string sdp;
    pc.onLocalDescription([&](rtc::Description d) { w.with([&] { sdp = std::string(d); }); });
    auto dc = pc.createDataChannel("frames");
    w.wait([&] { return !sdp.empty(); }, 10s);
    pc.onLocalDescription(nullptr);
    pc.close();
    return sdp;
}

std::string viewer_share(const std::string& pin) {
    Spake2 a;
    gm_spake2_start(a, 'A', "viewer", "123456789", gm_spake2_derive_w(pin), {});
    return gm_hex_encode(a.share.data(), a.share.size());
}

// Waits until the host has handled everything sent so far: a "ping" it cannot send
// before, so a marker offer's "bad" reply is used instead.
void settle(ScriptedService& s, const std::string& marker_sid) {
    s.send(from(marker_sid, {{"t", "hi"}}));
    s.send(from(marker_sid, {{"t", "offer"}, {"v", 2}, {"pa", ""}, {"sdp", "x"}}));
    ASSERT_TRUE(s.wait(
        [&] {
            for (const auto& j : s.received)
                if (j.is_object() && j.value("sid", "") == marker_sid) return true;
            return false;
        },
        10s));
}

// Waits until everything the host has sent so far reached the service: a new name goes
// out behind it on the same socket.
void flush(ScriptedService& s, gm_inet_sharer* h) {
    static int n = 0;
    const size_t names = s.count("name");
    gm_inet_share_set_name(h, ("flush " + std::to_string(++n)).c_str());
    ASSERT_TRUE(s.wait_count("name", names + 1));
}

TEST(InetHost, StartRefusesBadArgumentsAndTheDefaultServerIsOffline) {
    struct Case {
        const char* id;
        std::string secret;
        const char* pin;
    } bad[] = {
        {"012345678", kSecret, "123456"},
        {"123456789", std::string(63, 'c'), "123456"},
        {"123456789", std::string(63, 'c') + "C", "123456"},
        {"123456789", kSecret, nullptr},
        {nullptr, kSecret, "123456"},
    };
    for (const auto& c : bad) {
        gm_inet_sharer* h = gm_inet_share_start(nullptr, c.id, c.secret.c_str(), c.pin, nullptr, nullptr, nullptr);
        EXPECT_EQ(h, nullptr) << (c.id ? c.id : "(null id)") << " " << c.secret;
        gm_inet_share_stop(h);
    }
    // The built-in address never resolves: offline at once, never stuck connecting.
    for (const char* server : {static_cast<const char*>(nullptr), "", "wss://x.Invalid./"}) {
        Reports r;
        gm_inet_sharer* h =
            gm_inet_share_start(server, "123 456-789", kSecret.c_str(), "", nullptr, Reports::on_status, &r);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(r.wait_for(GM_SHARE_OFFLINE, 0, 3s));
        gm_inet_share_stop(h);
        EXPECT_EQ(r.size(), 1u);
    }
    // Null handles are accepted everywhere.
    int d = -1, rl = -1;
    gm_inet_share_counts(nullptr, &d, &rl);
    EXPECT_EQ(d + rl, 0);
    EXPECT_EQ(gm_inet_share_viewer_count(nullptr), 0);
    gm_inet_share_push_frame(nullptr, reinterpret_cast<const uint8_t*>("x"), 1);
    gm_inet_share_set_pin(nullptr, "1");
    gm_inet_share_set_name(nullptr, "x");
}

TEST(InetHost, RegistersAndSendsItsNameOnlyWhileRegistered) {
    ScriptedService s;
    s.with([&] { s.auth = ScriptedService::Auth::silent; });
    Reports r;
    Host host(s.url() + "//", &r, "123 456-789");
    ASSERT_NE(host.h, nullptr);
    ASSERT_TRUE(s.wait_count("auth", 1));
    {
        std::lock_guard lk(s.m);
        EXPECT_EQ(s.paths[0], "/v1/share?id=123456789");
        EXPECT_EQ(s.received[0], json({{"t", "auth"}, {"v", 1}, {"secret", kSecret}, {"name", "PC - Cam"}}));
    }
    gm_inet_share_set_name(host.h, "before ok");
    s.send(R"({"t":"ok"})");
    ASSERT_TRUE(r.wait_for(GM_SHARE_ONLINE, 0));
    s.send(R"({"t":"ok"})");
    gm_inet_share_set_name(host.h, "after ok");
    ASSERT_TRUE(s.wait_count("name", 1));
    EXPECT_EQ(s.last("name"), json({{"t", "name"}, {"name", "after ok"}}));
    EXPECT_EQ(r.size(), 1u) << "a second ok with nothing changed is not reported";
    // Junk on the host socket changes nothing.
    for (const char* junk : {"[]", "7", "not json", R"({"t":5})", R"({"t":"from","sid":"a","msg":"hi"})",
                             R"({"t":"from","msg":{"t":"hi"}})", R"({"t":"gone","sid":"nobody"})"})
        s.send(junk);
    s.send(R"({"t":"taken"})");
    ASSERT_TRUE(r.wait_for(GM_SHARE_TAKEN, 0));
    EXPECT_EQ(r.size(), 2u);
}

TEST(InetHost, RefusedServiceIsOfflineOnceAndRetriesOnTheBackoff) {
    HostClock clock;
    ScriptedService s;
    s.with([&] { s.refuse = true; });
    Reports r;
    Host host(s.url(), &r);
    ASSERT_TRUE(r.wait_for(GM_SHARE_OFFLINE, 0));
    const uint64_t gaps[] = {2000, 4000, 8000, 16000, 30000, 30000};
    for (size_t i = 0; i < std::size(gaps); ++i) {
        const int had = static_cast<int>(i + 1);
        ASSERT_TRUE(s.wait([&] { return s.closed == had; }, 5s));
        // The host learns of the loss a moment after the service closed the socket,
        // and nothing it reports tells when: the clock must not move before it has.
        std::this_thread::sleep_for(200ms);
        const uint64_t lost_at = clock.now();
        ASSERT_TRUE(clock.tick(gaps[i] - 1));
        ASSERT_TRUE(s.probe());
        EXPECT_EQ(s.get([&] { return s.connections; }), had) << "too early, gap " << gaps[i];
        ASSERT_TRUE(clock.tick(1));
        ASSERT_TRUE(s.wait([&] { return s.connections == had + 1; }, 5s)) << "gap " << gaps[i];
        // A connection begun too early but still on its way would carry the earlier time.
        EXPECT_EQ(s.get([&] { return s.connect_times.back(); }), lost_at + gaps[i]) << "gap " << gaps[i];
    }
    EXPECT_EQ(r.size(), 1u) << "offline is reported once, not at every attempt";
}

TEST(InetHost, KeepAliveHoldsAndASilentServiceIsGivenUp) {
    HostClock clock;
    ScriptedService s;
    Reports r;
    Host host(s.url(), &r);
    ASSERT_TRUE(r.wait_for(GM_SHARE_ONLINE, 0));
    EXPECT_EQ(s.count("ping"), 0u);
    // A minute and a half with pongs: pings every 20 s keep it registered. Each settle
    // brings in the pings sent so far, and the one after it the pongs to them.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(clock.tick(10000));
        settle(s, "keep" + std::to_string(i));
    }
    EXPECT_GE(s.count("ping"), 3u);
    EXPECT_EQ(r.last(), std::make_pair(GM_SHARE_ONLINE, 0));
    // Without pongs the socket is given up after 50 s, within the pass that sees it.
    s.with([&] { s.pong = false; });
    const uint64_t quiet_from = clock.now();
    bool lost = false;
    for (int i = 0; i < 8 && !lost; ++i) {
        ASSERT_TRUE(clock.tick(10000));
        lost = r.last() == std::make_pair(GM_SHARE_OFFLINE, 0);
    }
    ASSERT_TRUE(lost);
    EXPECT_GT(clock.now() - quiet_from, 40000u) << "given up too early";
    // A new socket follows 2 s later, not before.
    s.with([&] { s.pong = true; });
    const uint64_t lost_at = clock.now();
    ASSERT_TRUE(clock.tick(1999));
    ASSERT_TRUE(s.probe());
    EXPECT_EQ(s.get([&] { return s.connections; }), 1);
    ASSERT_TRUE(clock.tick(1));
    ASSERT_TRUE(r.wait_for(GM_SHARE_ONLINE, 0));
    EXPECT_EQ(s.get([&] { return s.connections; }), 2);
    EXPECT_EQ(s.get([&] { return s.connect_times.back(); }), lost_at + 2000);
}

TEST(InetHost, TakenNeverReconnects) {
    HostClock clock;
    ScriptedService s;
    s.with([&] { s.auth = ScriptedService::Auth::taken; });
    Reports r;
    Host host(s.url(), &r);
    ASSERT_TRUE(r.wait_for(GM_SHARE_TAKEN, 0));
    s.close_newest();
    ASSERT_TRUE(s.wait([&] { return s.closed == 1; }));
    // Two minutes, well past every back-off.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(clock.tick(30000));
    ASSERT_TRUE(s.probe());
    EXPECT_EQ(s.get([&] { return s.connections; }), 1);
    EXPECT_EQ(r.size(), 1u) << "no offline report after taken";
}

TEST(InetHost, OfferChecksAndSessionLimits) {
    ScriptedService s;
    Reports r;
    Host host(s.url(), &r);
    ASSERT_TRUE(r.wait_for(GM_SHARE_ONLINE, 0));
    const std::string pa = viewer_share("123456");
    const std::string upper = [&] {
        std::string u = pa;
        for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();
    const std::string sdp = "v=0\r\n";
    struct Case {
        const char* sid;
        json offer;
        bool bad;  // "bad" expected, else no reply at all
    } cases[] = {
        {"nov", {{"t", "offer"}, {"pa", pa}, {"sdp", sdp}}, true},
        {"v2", {{"t", "offer"}, {"v", 2}, {"pa", pa}, {"sdp", sdp}}, true},
        {"vstr", {{"t", "offer"}, {"v", "1"}, {"pa", pa}, {"sdp", sdp}}, false},
        {"pa128", {{"t", "offer"}, {"v", 1}, {"pa", pa.substr(0, 128)}, {"sdp", sdp}}, true},
        {"pa132", {{"t", "offer"}, {"v", 1}, {"pa", pa + "00"}, {"sdp", sdp}}, true},
        {"pahex", {{"t", "offer"}, {"v", 1}, {"pa", "g" + pa.substr(1)}, {"sdp", sdp}}, true},
        {"sdp0", {{"t", "offer"}, {"v", 1}, {"pa", pa}, {"sdp", ""}}, true},
        {"sdpbig", {{"t", "offer"}, {"v", 1}, {"pa", pa}, {"sdp", std::string(32769, 'a')}}, true},
    };
    for (const auto& c : cases) {
        if (std::string(c.sid) == "sdpbig") continue;  // after the new PIN: room for eight
        s.send(from(c.sid, {{"t", "hi"}}));
        s.send(from(c.sid, c.offer));
        s.send(from(c.sid, c.offer));  // a second offer is never examined
    }
    // Eight sessions with "sync"; a ninth "hi" is ignored, so its offer gets nothing.
    s.send(from("sync", {{"t", "hi"}}));
    s.send(from("ninth", {{"t", "hi"}}));
    s.send(from("ninth", {{"t", "offer"}, {"v", 2}}));
    s.send(from("sync", {{"t", "offer"}, {"v", 2}}));
    ASSERT_TRUE(s.wait([&] { return !replies_locked(s, "sync").empty(); }, 10s));
    // A new PIN drops all eight; sessions are taken again, a 64-byte sid too but not 65.
    gm_inet_share_set_pin(host.h, "654321");
    s.send(from(std::string(65, 's'), {{"t", "hi"}}));
    s.send(from(std::string(65, 's'), {{"t", "offer"}, {"v", 2}}));
    s.send(from(std::string(64, 's'), {{"t", "hi"}}));
    s.send(from(std::string(64, 's'), {{"t", "offer"}, {"v", 2}}));
    s.send(from("sdpbig", {{"t", "hi"}}));
    s.send(from("sdpbig", cases[7].offer));
    // 130 upper-case hex digits and a 32768-byte SDP pass the checks: the library is
    // then handed an SDP it refuses, so no reply comes.
    s.send(from("upper", {{"t", "hi"}}));
    s.send(from("upper", {{"t", "offer"}, {"v", 1}, {"pa", upper}, {"sdp", std::string(32768, 'a')}}));
    // ICE servers that cannot be used make no connection for a good offer: "bad".
    s.send(from("badice", {{"t", "hi"}, {"servers", json::parse(R"([{"urls":"stun:a.example","username":5}])")}}));
    s.send(from("badice", {{"t", "offer"}, {"v", 1}, {"pa", pa}, {"sdp", std::string(32768, 'a')}}));
    // "confirm" before any answer and "cand" before any offer are ignored.
    s.send(from("early", {{"t", "hi"}}));
    s.send(from("early", {{"t", "confirm"}, {"ca", std::string(64, '0')}}));
    s.send(from("early", {{"t", "cand"}, {"c", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"}, {"mid", "0"}}));
    settle(s, "marker");

    for (const auto& c : cases)
        EXPECT_EQ(replies(s, c.sid), c.bad ? std::vector<std::string>{"bad"} : std::vector<std::string>{}) << c.sid;
    EXPECT_TRUE(replies(s, "ninth").empty());
    EXPECT_TRUE(replies(s, std::string(65, 's')).empty());
    EXPECT_EQ(replies(s, std::string(64, 's')), std::vector<std::string>{"bad"});
    EXPECT_TRUE(replies(s, "upper").empty());
    EXPECT_EQ(replies(s, "badice"), std::vector<std::string>{"bad"});
    EXPECT_TRUE(replies(s, "early").empty());
    EXPECT_EQ(s.count("lock"), 0u);
}

TEST(InetHost, AnswerCarriesTheProofAndFiveFailuresAskForALock) {
    HostClock clock;
    ScriptedService s;
    Reports r;
    Host host(s.url(), &r);
    ASSERT_TRUE(r.wait_for(GM_SHARE_ONLINE, 0));
    const std::string offer = real_offer();
    ASSERT_FALSE(offer.empty());

    // A good share: the host answers with its SDP, share and confirmation, which a
    // viewer holding the right PIN accepts; a wrong confirmation back is "badpin".
    Spake2 a;
    gm_spake2_start(a, 'A', "viewer", "123456789", gm_spake2_derive_w("123456"), {});
    s.send(from("good", {{"t", "hi"}}));
    s.send(from("good",
                {{"t", "offer"}, {"v", 1}, {"pa", gm_hex_encode(a.share.data(), a.share.size())}, {"sdp", offer}}));
    ASSERT_TRUE(s.wait(
        [&] {
            for (const auto& j : s.received)
                if (j.is_object() && j.value("sid", "") == "good" && j["msg"].value("t", "") == "answer") return true;
            return false;
        },
        15s));
    json answer;
    {
        std::lock_guard lk(s.m);
        for (const auto& j : s.received)
            if (j.is_object() && j.value("sid", "") == "good" && j["msg"].value("t", "") == "answer") answer = j["msg"];
    }
    const std::string asdp = answer.value("sdp", "");
    EXPECT_EQ(answer.value("pb", "").size(), 130u);
    ASSERT_TRUE(gm_spake2_finish(a, gm_hex_decode(answer.value("pb", "")),
                                 gm_inet_confirm_context(offer.data(), offer.size(), asdp)));
    EXPECT_TRUE(gm_spake2_check_mac(a, gm_hex_decode(answer.value("cb", ""))));
    // The host's local candidates reach the viewer as "cand".
    ASSERT_TRUE(s.wait(
        [&] {
            for (const auto& j : s.received)
                if (j.is_object() && j.value("sid", "") == "good" && j["msg"].value("t", "") == "cand") return true;
            return false;
        },
        10s));
    s.send(from("good", {{"t", "confirm"}, {"ca", std::string(64, '0')}}));
    ASSERT_TRUE(s.wait(
        [&] {
            for (const auto& j : s.received)
                if (j.is_object() && j.value("sid", "") == "good" && j["msg"].value("t", "") == "badpin") return true;
            return false;
        },
        10s));
    EXPECT_EQ(s.count("lock"), 0u);  // one failure so far

    // Second: a share that is no point of the curve fails at the answer ("bad").
    const std::string not_a_point = "04" + std::string(128, '0');
    s.send(from("nopoint", {{"t", "hi"}}));
    s.send(from("nopoint", {{"t", "offer"}, {"v", 1}, {"pa", not_a_point}, {"sdp", offer}}));
    ASSERT_TRUE(s.wait(
        [&] {
            for (const auto& j : s.received)
                if (j.is_object() && j.value("sid", "") == "nopoint" && j["msg"].value("t", "") == "bad") return true;
            return false;
        },
        15s));
    // Third: an offer refused as bad, then "gone".
    s.send(from("gone1", {{"t", "hi"}}));
    s.send(from("gone1", {{"t", "offer"}, {"v", 2}}));
    s.send(R"({"t":"gone","sid":"gone1"})");
    // Not counted: "gone" of a session that never offered, and a session swept after
    // 30 s without an offer.
    s.send(from("quiet", {{"t", "hi"}}));
    s.send(R"({"t":"gone","sid":"quiet"})");
    s.send(from("never", {{"t", "hi"}}));
    settle(s, "m1");
    // Fourth: the 15 s sweep of an unproved offer ("m1" itself offered, badly).
    ASSERT_TRUE(clock.tick(15001));
    flush(s, host.h);
    EXPECT_EQ(s.count("lock"), 0u);
    ASSERT_TRUE(clock.tick(15000));  // "never" is now past 30 s without an offer
    flush(s, host.h);
    EXPECT_EQ(s.count("lock"), 0u) << "sessions without an offer are no failed attempt";
    s.send(from("never", {{"t", "offer"}, {"v", 2}}));
    // Fifth: a wrong confirmation again.
    s.send(from("last", {{"t", "hi"}}));
    s.send(from("last", {{"t", "offer"}, {"v", 1}, {"pa", not_a_point}, {"sdp", offer}}));
    ASSERT_TRUE(s.wait_count("lock", 1, 15s));
    EXPECT_EQ(s.last("lock"), json({{"t", "lock"}, {"minutes", 10}}));
    settle(s, "m2");
    EXPECT_TRUE(replies(s, "never").empty()) << "the swept session is gone";
    EXPECT_EQ(s.count("lock"), 1u);
}

TEST(InetHost, FailWindow) {
    gm_fail_window w{};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gm_fail_window_hit(&w, 1000 + i), 0);
    EXPECT_EQ(gm_fail_window_hit(&w, 601000), 1) << "first and fifth 600000 ms apart";
    EXPECT_EQ(w.count, 0);
    // Spread wider: no hit, the last five are kept and the next is judged against the second.
    const int64_t t[] = {0, 300000, 400000, 500000, 600001};
    for (int64_t x : t) EXPECT_EQ(gm_fail_window_hit(&w, x), 0);
    EXPECT_EQ(w.count, 5);
    EXPECT_EQ(gm_fail_window_hit(&w, 900000), 1);
}

}  // namespace

// Relay-only connections through a coturn server started by the test on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "inet/net_config.h"
#include "inet/rtc/coturn.h"
#include "inet/rtc/rtc_pair.h"

using gmtest::Coturn;

TEST(Relay, RelayOnlyUsesTheTurnServerAndDefaultGoesDirect) {
    Coturn turn;
    ASSERT_TRUE(turn.running()) << "turnserver did not start";
    struct Case {
        const char* env;  // nullptr: unset
        bool relayed;
    } cases[] = {{"1", true}, {nullptr, false}};
    for (const auto& c : cases) {
        if (c.env)
            setenv("GM_INET_RELAY_ONLY", c.env, 1);
        else
            unsetenv("GM_INET_RELAY_ONLY");
        gmtest::Pair p(gm_inet_rtc_config(turn.servers()).value(), gm_inet_rtc_config(turn.servers()).value());
        ASSERT_TRUE(p.wait_open(std::chrono::seconds(15))) << (c.env ? "relay only" : "default");
        p.dca->send(rtc::binary(65536, std::byte(9)));
        ASSERT_TRUE(p.lb->wait([&] { return p.lb->messages.size() == 1; }));
        EXPECT_EQ(gm_inet_is_relayed(p.a), c.relayed);
        EXPECT_EQ(gm_inet_is_relayed(p.b), c.relayed);
        rtc::Candidate local, remote;
        ASSERT_TRUE(p.a->getSelectedCandidatePair(&local, &remote));
        auto want = c.relayed ? rtc::Candidate::Type::Relayed : rtc::Candidate::Type::Host;
        EXPECT_EQ(local.type(), want);
        EXPECT_EQ(remote.type(), want);
        std::lock_guard lk(p.la->m);
        ASSERT_FALSE(p.la->candidates.empty());
        bool all_relay = true;
        for (auto t : p.la->candidates) all_relay = all_relay && t == rtc::Candidate::Type::Relayed;
        EXPECT_EQ(all_relay, c.relayed);
    }
    unsetenv("GM_INET_RELAY_ONLY");
}

// A peer names its relayed address once as host and once as server-reflexive (the
// pair a peer on a public address sends) to a relay-only peer, offerer or answerer:
// libnice 0.1.21 aborted the process on this before the second was dropped.
TEST(Relay, OneTransportAddressUnderTwoTypesThroughTheRelay) {
    Coturn turn;
    ASSERT_TRUE(turn.running()) << "turnserver did not start";
    auto all = gm_inet_rtc_config(turn.servers()).value();
    auto relay_only = all;
    relay_only.iceTransportPolicy = rtc::TransportPolicy::Relay;
    // Only the relayed address can be reached through the relay here.
    auto twins = [](const rtc::Candidate& c) {
        if (c.type() != rtc::Candidate::Type::Relayed) return std::vector<rtc::Candidate>{};
        return gmtest::with_twins(c);
    };
    for (bool offerer_relayed : {true, false}) {
        SCOPED_TRACE(offerer_relayed ? "relay-only offerer" : "relay-only answerer");
        std::unique_ptr<gmtest::Pair> p;
        if (offerer_relayed)
            p = std::make_unique<gmtest::Pair>(relay_only, all, nullptr, nullptr, twins);
        else
            p = std::make_unique<gmtest::Pair>(all, relay_only, nullptr, nullptr, nullptr, twins);
        ASSERT_TRUE(p->wait_open(std::chrono::seconds(15)));
        p->dca->send(rtc::binary(1000, std::byte(9)));
        ASSERT_TRUE(p->lb->wait([&] { return p->lb->messages.size() == 1; }));
        EXPECT_TRUE(gm_inet_is_relayed(p->a));
        EXPECT_TRUE(gm_inet_is_relayed(p->b));
    }
}

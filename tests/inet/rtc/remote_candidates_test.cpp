// Which remote candidates reach the ICE agent: one per transport address.
#include <gtest/gtest.h>

#include <string>

#include "inet/rtc/remote_candidates.h"

using rtc::detail::candidate_transport_key;
using rtc::detail::RemoteCandidates;

TEST(RemoteCandidates, TransportKeyIgnoresTypeAndSpellingButNotTransport) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        // A host and a server-reflexive candidate on one public address.
        {"candidate:1 1 UDP 2130706431 203.0.113.7 5000 typ host",
         "candidate:2 1 udp 1694498815 203.0.113.7 5000 typ srflx raddr 10.0.0.2 rport 4000", true},
        {"a=candidate:1 1 UDP 1 ::1 5000 typ host", "1 1 UDP 2 0:0:0:0:0:0:0:1 5000 typ relay", true},
        {"1 1 UDP 1 2001:DB8::1 5000 typ host", "1 1 UDP 1 2001:db8:0::1 5000 typ host", true},
        {"1 1 UDP 1 10.0.0.1 5000 typ host", "1 1 UDP 1 10.0.0.1 5001 typ host", false},
        {"1 1 UDP 1 10.0.0.1 5000 typ host", "1 1 TCP 1 10.0.0.1 5000 typ host tcptype passive", false},
        {"1 1 TCP 1 10.0.0.1 9 typ host tcptype active", "1 1 TCP 1 10.0.0.1 9 typ host tcptype passive", false},
        {"1 1 TCP 1 10.0.0.1 9 typ host tcptype active",
         "7 1 tcp 5 10.0.0.1 9 typ srflx raddr 1.2.3.4 rport 9 tcptype ACTIVE", true},
        {"1 1 UDP 1 10.0.0.1 5000 typ host", "1 2 UDP 1 10.0.0.1 5000 typ host", false},
        // An IPv4 address is not its IPv6-mapped form: the agent does not take them as one.
        {"1 1 UDP 1 10.0.0.1 5000 typ host", "1 1 UDP 1 ::ffff:10.0.0.1 5000 typ host", false},
    };
    for (const auto& c : cases) {
        auto a = candidate_transport_key(c.a), b = candidate_transport_key(c.b);
        ASSERT_TRUE(a && b) << c.a << " | " << c.b;
        EXPECT_EQ(*a == *b, c.same) << *a << " | " << *b;
    }
}

TEST(RemoteCandidates, UnusableTextHasNoKey) {
    for (const char* text : {"", "candidate:", "1 1 UDP 1 10.0.0.1 5000 host", "1 1 UDP 1 10.0.0.1 5000 typ",
                             "1 1 UDP 1 10.0.0.1 65536 typ host", "1 1 UDP 1 10.0.0.1 50x0 typ host",
                             "1 x UDP 1 10.0.0.1 5000 typ host", "1 1 UDP 1 10.0.0.256 5000 typ host",
                             // Names would be resolved out of sight of the check.
                             "1 1 UDP 1 a1b2c3.local 5000 typ host", "1 1 UDP 1 localhost 5000 typ host",
                             "1 1 UDP 1 fe80::1%eth0 5000 typ host", "1 1 TCP 1 10.0.0.1 5000 typ host",
                             "1 1 TCP 1 10.0.0.1 9 typ host tcptype sideways"})
        EXPECT_FALSE(candidate_transport_key(text)) << text;
}

TEST(RemoteCandidates, AdmitsEachTransportAddressOnceUpToTheLimit) {
    RemoteCandidates known;
    EXPECT_TRUE(known.admit("candidate:1 1 UDP 2130706431 203.0.113.7 5000 typ host"));
    EXPECT_FALSE(known.admit("candidate:2 1 UDP 1694498815 203.0.113.7 5000 typ srflx raddr 10.0.0.2 rport 1"));
    EXPECT_FALSE(known.admit("candidate:1 1 UDP 2130706431 203.0.113.7 5000 typ host"));
    EXPECT_FALSE(known.admit("candidate:3 1 UDP 1 peer.local 5000 typ host"));
    EXPECT_EQ(known.size(), 1u);
    for (unsigned port = 1; known.size() < rtc::detail::kRemoteCandidatesMax; ++port)
        ASSERT_TRUE(known.admit("1 1 UDP 1 198.51.100.1 " + std::to_string(port) + " typ host"));
    EXPECT_FALSE(known.admit("1 1 UDP 1 198.51.100.2 1 typ host"));
    EXPECT_EQ(known.size(), rtc::detail::kRemoteCandidatesMax);
}

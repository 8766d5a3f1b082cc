// ICE-server list, relay switch, WebSocket settings, URL conversion and the CA bundle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "inet/net_config.h"

using nlohmann::json;

TEST(WsUrl, ConversionTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://signal.example.org/", "wss://signal.example.org"},
        {"http://10.0.0.2:8080//", "ws://10.0.0.2:8080"},
        {"wss://a.example///", "wss://a.example"},
        {"ws://a.example:9/", "ws://a.example:9"},
        {"signal.example.org", "wss://signal.example.org"},
        {"", "wss://"},
        {"///", "wss://"},
        {"HTTPS://Upper.example", "wss://HTTPS://Upper.example"},
        {"WSS://Upper.example/", "wss://WSS://Upper.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(gm_inet_ws_url(c.in), c.out) << c.in;
}

TEST(WsConfig, BundleOnlyForSecureUrls) {
    auto secure = gm_inet_ws_config("wss://signal.example.org/v1/view?id=123456789");
    ASSERT_TRUE(secure.caCertificatePemFile.has_value());
    EXPECT_EQ(*secure.caCertificatePemFile, gm_ca_bundle_pem());
    auto plain = gm_inet_ws_config("ws://127.0.0.1:9/v1/view?id=123456789");
    EXPECT_FALSE(plain.caCertificatePemFile.has_value());
    for (const auto* c : {&secure, &plain}) {
        ASSERT_TRUE(c->connectionTimeout.has_value());
        EXPECT_EQ(c->connectionTimeout->count(), 8000);
        ASSERT_TRUE(c->pingInterval.has_value());
        EXPECT_EQ(c->pingInterval->count(), 0);
    }
}

TEST(CaBundle, PemBlocksOnlyAndSharedAcrossThreads) {
    const std::string* seen[4] = {};
    std::thread t[4];
    for (int i = 0; i < 4; ++i) t[i] = std::thread([&seen, i] { seen[i] = &gm_ca_bundle_pem(); });
    for (auto& th : t) th.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    const std::string& pem = gm_ca_bundle_pem();
    ASSERT_GT(pem.size(), 10000u);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    EXPECT_EQ(pem.find("\n\n"), std::string::npos);
    EXPECT_EQ(pem.find('#'), std::string::npos);
    size_t begins = 0, ends = 0;
    for (size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++begins;
    for (size_t at = 0; (at = pem.find("-----END CERTIFICATE-----", at)) != std::string::npos; ++at) ++ends;
    EXPECT_EQ(begins, ends);
    EXPECT_GT(begins, 50u);
}

TEST(IceServers, NotAnArrayGivesNone) {
    for (const json& j : {json::object({{"urls", "stun:a.example"}}), json("stun:a.example"), json(nullptr), json(3)})
        EXPECT_TRUE(gm_inet_ice_servers(j).value().empty()) << j.dump();
}

TEST(IceServers, StunAndTurnEntries) {
    json j = json::parse(R"([
    {"urls": "stun:stun.example.org:19302"},
    5, {"username": "u"}, {"urls": 7},
    {"urls": ["turn:relay.example.org", 3, "turn:relay.example.org:5000?transport=tcp",
              "turn:relay.example.org:abc", "turns:relay.example.org:443",
              "stuns:x.example", "STUN:x.example", "http://x.example",
              "turn:relay.example.org: +6000xyz"],
     "username": "user", "credential": "pw"},
    {"urls": "turn:no-user.example.org", "username": ""},
    {"urls": ["turn:big.example:70000", "turn:zero.example:0", "turn:neg.example:-1",
              "turn:huge.example:99999999999", "turn:ok.example:65535"], "username": "v"}
  ])");
    auto s = gm_inet_ice_servers(j).value();
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].type, rtc::IceServer::Type::Stun);
    EXPECT_EQ(s[0].hostname, "stun.example.org");
    EXPECT_EQ(s[0].port, 19302);
    struct Want {
        const char* host;
        uint16_t port;
    } turns[] = {
        {"relay.example.org", 3478}, {"relay.example.org", 5000}, {"relay.example.org", 6000}, {"ok.example", 65535}};
    for (size_t i = 0; i < 4; ++i) {
        const auto& t = s[i + 1];
        EXPECT_EQ(t.type, rtc::IceServer::Type::Turn) << i;
        EXPECT_EQ(t.hostname, turns[i].host) << i;
        EXPECT_EQ(t.port, turns[i].port) << i;
        EXPECT_EQ(t.relayType, rtc::IceServer::RelayType::TurnUdp) << i;
    }
    EXPECT_EQ(s[1].username, "user");
    EXPECT_EQ(s[1].password, "pw");
    EXPECT_EQ(s[4].username, "v");
    EXPECT_EQ(s[4].password, "");
}

TEST(IceServers, BadStunUrlSkipsOnlyItself) {
    auto s = gm_inet_ice_servers(json::parse(R"([{"urls": ["stun:", "stun:a.example:0",
      "stun:b.example"]}])"))
                 .value();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].hostname, "b.example");
    EXPECT_EQ(s[0].port, 3478);
}

TEST(IceServers, WrongTypedCredentialsEndTheParse) {
    for (const char* text :
         {R"([{"urls": "stun:a.example", "username": 5}])", R"([{"urls": "stun:a.example", "credential": null}])",
          R"([{"urls": "stun:a.example"}, {"urls": "stun:b.example", "username": []}])"}) {
        json j = json::parse(text);
        EXPECT_FALSE(gm_inet_ice_servers(j).has_value()) << text;
        EXPECT_FALSE(gm_inet_rtc_config(j).has_value()) << text;
        EXPECT_EQ(gm_inet_new_peer(j), nullptr) << text;
    }
    // Only an element with "urls" has its credentials read.
    EXPECT_TRUE(gm_inet_ice_servers(json::parse(R"([{"username": 5}])")).has_value());
}

TEST(RtcConfig, RelaySwitch) {
    json j = json::parse(R"([{"urls": "stun:a.example"}])");
    struct Case {
        const char* value;  // nullptr: unset
        bool relay;
    } cases[] = {{"1", true}, {"10", true}, {"0", false}, {"", false}, {" 1", false}, {nullptr, false}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("GM_INET_RELAY_ONLY", c.value, 1);
        else
            unsetenv("GM_INET_RELAY_ONLY");
        auto config = gm_inet_rtc_config(j).value();
        EXPECT_EQ(config.iceTransportPolicy == rtc::TransportPolicy::Relay, c.relay) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(config.iceServers.size(), 1u);
    }
    unsetenv("GM_INET_RELAY_ONLY");
}

TEST(RelayTest, NoConnectionOrNoPairIsDirect) {
    EXPECT_FALSE(gm_inet_is_relayed(nullptr));
    auto pc = std::make_shared<rtc::PeerConnection>();
    EXPECT_FALSE(gm_inet_is_relayed(pc));
}

TEST(Candidate, ParsesWithOrWithoutPrefix) {
    auto a = rtc::Candidate::parse("a=candidate:1 1 UDP 2122260223 192.168.1.5 50000 typ host", "0");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type(), rtc::Candidate::Type::Host);
    EXPECT_EQ(a->mid(), "0");
    EXPECT_EQ(std::string(*a), "a=candidate:1 1 UDP 2122260223 192.168.1.5 50000 typ host");
    auto b = rtc::Candidate::parse("candidate:2 1 udp 5 10.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->type(), rtc::Candidate::Type::Relayed);
    EXPECT_EQ(b->mid(), "0");
    EXPECT_EQ(b->candidate(), "candidate:2 1 udp 5 10.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0");
    EXPECT_EQ(rtc::Candidate::parse("candidate:3 1 udp 5 1.2.3.4 9 typ srflx", "data")->mid(), "data");
    for (const char* bad :
         {"", "a=", "candidate:", "candidate:1 1 udp 5 1.2.3.4 9 type host", "candidate:1 1 udp 5 1.2.3.4 x typ host",
          "candidate:1 1 udp 5 1.2.3.4 0 typ host", "foo:1 1 udp 5 1.2.3.4 9 typ host"})
        EXPECT_FALSE(rtc::Candidate::parse(bad)) << bad;
}

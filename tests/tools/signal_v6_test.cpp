// The service's limits for IPv6 clients, which come from many /64s of one /48. The test
// runs in a network namespace of its own in which 2001:db8::/32 is routed to the
// loopback, so that a client can connect from any address in it (needs root, or
// CAP_SYS_ADMIN and CAP_NET_ADMIN; skipped otherwise).
#include "service_harness.h"

#include <nlohmann/json.hpp>

#include <sched.h>

#include <cstdio>
#include <cstdlib>

using nlohmann::json;

namespace {

bool g_network = false;
std::string g_network_error;

bool write_file(const char* path, const char* text) {
    FILE* f = std::fopen(path, "w");
    if (!f) return false;
    bool ok = std::fputs(text, f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// Before any thread exists, so that every thread of the test lives in the namespace.
void enter_test_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        g_network_error = "unshare(CLONE_NEWNET) failed: not root?";
        return;
    }
    if (std::system("ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo") != 0) {
        g_network_error = "ip could not route 2001:db8::/32 to the loopback";
        return;
    }
    // Binding to an address of a local route, not one of an interface.
    if (!write_file("/proc/sys/net/ipv6/ip_nonlocal_bind", "1")) {
        g_network_error = "cannot set net.ipv6.ip_nonlocal_bind";
        return;
    }
    g_network = true;
}

const std::string kSecretA(64, 'a');

// An address in /64 number `net64` of /48 number `net48` under 2001:db8::/32.
std::string addr(int net48, int net64, int host = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::%x", net48, net64, host);
    return text;
}

class SignalServiceV6 : public ::testing::Test {
protected:
    std::unique_ptr<ServiceProcess> service;
    TestLoop loop;

    void SetUp() override {
        if (!g_network) GTEST_SKIP() << g_network_error;
    }

    void TearDown() override {
        if (service) {
            EXPECT_EQ(service->stop(), 0) << "the service did not shut down cleanly";
        }
    }

    void start(std::vector<std::string> flags) {
        if (service) {
            EXPECT_EQ(service->stop(), 0);
        }
        flags.insert(flags.end(), {"--listen", "::1"});
        service = std::make_unique<ServiceProcess>(flags);
        ASSERT_TRUE(service->running());
    }

    std::unique_ptr<WsClient> open(const std::string& path_and_query, const std::string& from) {
        auto c = WsClient::connect(loop, "ws://[::1]:" + std::to_string(service->port()) + path_and_query, {}, nullptr,
                                   from);
        EXPECT_TRUE(c) << path_and_query << " from " << from;
        return c;
    }

    // The first reply to an auth for id from this address.
    std::optional<std::string> claim(const std::string& id, const std::string& from,
                                     std::unique_ptr<WsClient>* keep = nullptr) {
        auto h = open("/v1/share?id=" + id, from);
        if (!h) return std::nullopt;
        h->send(json{{"t", "auth"}, {"v", 1}, {"secret", kSecretA}, {"name", "PC - Cam"}}.dump());
        auto reply = h->next();
        if (keep) *keep = std::move(h);
        return reply;
    }

    // The type of the first message a viewer from this address gets.
    std::string view(const std::string& id, const std::string& from, std::unique_ptr<WsClient>* keep = nullptr) {
        auto v = open("/v1/view?id=" + id, from);
        if (!v) return {};
        std::string t = json::parse(v->next().value_or("{}")).value("t", "");
        if (keep) *keep = std::move(v);
        return t;
    }
};

}  // namespace

TEST_F(SignalServiceV6, ConnectionsAreCountedPerSlash64AndPerSlash48) {
    ASSERT_NO_FATAL_FAILURE(start({"--max-per-address", "3", "--max-per-network", "10", "--handshake-timeout", "30"}));
    std::vector<std::unique_ptr<RawClient>> held;
    auto connect = [&](const std::string& from) {
        auto c = RawClient::tcp(&loop, service->port(), from);
        EXPECT_TRUE(c) << from;
        return c;
    };
    // Three from one /64; a fourth from another address of it is refused.
    for (int i = 1; i <= 3; i++) held.push_back(connect(addr(1, 1, i)));
    auto fourth = connect(addr(1, 1, 4));
    ASSERT_TRUE(fourth);
    EXPECT_TRUE(fourth->wait_closed(1000)) << "over the /64's share";
    // Ten from one /48 in all, spread over /64s each within its share; the eleventh,
    // from a /64 of its own, is refused.
    for (int net64 = 2; net64 <= 4; net64++)
        for (int i = 1; i <= (net64 == 4 ? 1 : 3); i++) held.push_back(connect(addr(1, net64, i)));
    auto eleventh = connect(addr(1, 5));
    ASSERT_TRUE(eleventh);
    EXPECT_TRUE(eleventh->wait_closed(1000)) << "over the /48's share";
    // Another /48 is not held back, and everyone let in stays.
    auto other = connect(addr(2, 1));
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->upgrade("/v1/view?id=123456789"));
    EXPECT_EQ(json::parse(other->next().value_or("{}")).value("t", ""), "offline");
    for (auto& c : held) {
        ASSERT_TRUE(c);
        EXPECT_FALSE(c->wait_closed(0));
    }
}

TEST_F(SignalServiceV6, ClaimsAreCountedPerSlash64AndPerSlash48) {
    ASSERT_NO_FATAL_FAILURE(start({"--claims-per-address", "2", "--claims-per-network", "5"}));
    // Two from one /64, and no third.
    EXPECT_EQ(claim("100000001", addr(1, 1)), R"({"t":"ok"})");
    EXPECT_EQ(claim("100000002", addr(1, 1, 2)), R"({"t":"ok"})");
    EXPECT_EQ(claim("100000003", addr(1, 1, 3)), R"({"t":"bad"})");
    // One each from many /64s of the same /48: five in all, then no more.
    int taken = 0;
    for (int net64 = 2; net64 <= 20; net64++)
        taken += claim("1000001" + std::to_string(net64 + 10), addr(1, net64)) == R"({"t":"ok"})";
    EXPECT_EQ(taken, 3);
    // Another /48 claims as if nothing had happened.
    EXPECT_EQ(claim("200000001", addr(2, 1)), R"({"t":"ok"})");
    // The owner of a claim comes back from any /64 of the full /48.
    EXPECT_EQ(claim("100000001", addr(1, 99)), R"({"t":"ok"})");
}

// One /48 claims from /64 after /64 until it is refused: the table is not full, and a
// host from anywhere else still gets its ID.
TEST_F(SignalServiceV6, OneSlash48LeavesRoomInTheClaimTable) {
    ASSERT_NO_FATAL_FAILURE(
        start({"--claims-max", "20", "--claims-per-network", "1000", "--claims-per-minute", "1000"}));
    int taken = 0;
    for (int net64 = 1; net64 <= 40; net64++)
        taken += claim(std::to_string(100000000 + net64), addr(1, net64)) == R"({"t":"ok"})";
    EXPECT_EQ(taken, 18) << "the last tenth is kept for networks that hold none";
    EXPECT_EQ(claim("200000001", addr(2, 1)), R"({"t":"ok"})");
    EXPECT_EQ(claim("300000001", addr(3, 1)), R"({"t":"ok"})");
    EXPECT_EQ(claim("400000001", addr(4, 1)), R"({"t":"bad"})") << "full now";
}

TEST_F(SignalServiceV6, ViewerSlotsAndAttemptsAreCountedPerSlash48) {
    ASSERT_NO_FATAL_FAILURE(start({"--viewer-attempts", "6"}));
    std::unique_ptr<WsClient> host;
    ASSERT_EQ(claim("123456789", addr(9, 1), &host), R"({"t":"ok"})");
    // Four slots of the ID from one /48, each viewer on a /64 of its own; the fifth is busy.
    std::vector<std::unique_ptr<WsClient>> viewers(5);
    for (int i = 0; i < 4; i++) EXPECT_EQ(view("123456789", addr(1, i + 1), &viewers[i]), "ice") << i;
    EXPECT_EQ(view("123456789", addr(1, 5)), "busy");
    EXPECT_EQ(view("123456789", addr(2, 1), &viewers[4]), "ice") << "another /48";
    // Attempts: the sixth of the /48 within a minute is the last; the seventh is told to
    // slow down, whichever /64 it comes from.
    EXPECT_EQ(view("123456789", addr(1, 6)), "busy");
    EXPECT_EQ(view("123456789", addr(1, 7)), "slow");
    EXPECT_EQ(view("123456789", addr(3, 1)), "ice") << "another /48";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    enter_test_network();
    return RUN_ALL_TESTS();
}

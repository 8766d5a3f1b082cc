#include "service_harness.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using nlohmann::json;

namespace {

const std::string kIce =
    R"([{"urls":"stun:stun.example.org:3478"},{"credential":"pw","urls":["turn:relay.example.org:3478?transport=udp"],"username":"u"}])";
const std::string kSecretA(64, 'a');
const std::string kSecretB(64, 'b');

std::string auth(const std::string& secret, const std::string& name = "PC - Cam") {
    return json{{"t", "auth"}, {"v", 1}, {"secret", secret}, {"name", name}}.dump();
}

class SignalService : public ::testing::Test {
protected:
    // A lock of 10 minutes lasts 600 ms here.
    std::vector<std::string> args{"--ice", kIce, "--time-scale", "0.001"};
    std::vector<std::string> child_env;
    std::unique_ptr<ServiceProcess> service;
    TestLoop loop;

    void SetUp() override {
        service = std::make_unique<ServiceProcess>(args, child_env);
        ASSERT_TRUE(service->running());
    }

    void TearDown() override { EXPECT_EQ(service->stop(), 0) << "the service did not shut down cleanly"; }

    // The service again, with these flags added to the usual ones.
    void restart(const std::vector<std::string>& extra) {
        EXPECT_EQ(service->stop(), 0);
        std::vector<std::string> all = args;
        all.insert(all.end(), extra.begin(), extra.end());
        service = std::make_unique<ServiceProcess>(all, child_env);
        ASSERT_TRUE(service->running());
    }

    std::string base() const { return "ws://127.0.0.1:" + std::to_string(service->port()); }

    // from: the loopback address the client connects from, standing for its address.
    std::unique_ptr<WsClient> open(const std::string& path_and_query, const std::string& from = {}) {
        auto c = WsClient::connect(loop, base() + path_and_query, {}, nullptr, from);
        EXPECT_TRUE(c) << path_and_query;
        return c;
    }

    std::unique_ptr<RawClient> raw(const std::string& from = "127.0.0.1", int rcvbuf = 0) {
        auto c = RawClient::tcp(&loop, service->port(), from, rcvbuf);
        EXPECT_TRUE(c) << from;
        return c;
    }

    // The first reply to an auth for id from this address.
    std::optional<std::string> claim(const std::string& id, const std::string& secret, const std::string& from,
                                     std::unique_ptr<WsClient>* keep = nullptr) {
        auto h = open("/v1/share?id=" + id, from);
        if (!h) return std::nullopt;
        h->send(auth(secret));
        auto reply = h->next();
        if (keep) *keep = std::move(h);
        return reply;
    }

    std::unique_ptr<WsClient> host(const std::string& id, const std::string& secret = kSecretA,
                                   const std::string& name = "PC - Cam") {
        auto h = open("/v1/share?id=" + id);
        if (!h) return nullptr;
        h->send(auth(secret, name));
        EXPECT_EQ(h->next(), R"({"t":"ok"})");
        return h;
    }

    // A viewer paired with h: returns it and its sid.
    std::unique_ptr<WsClient> viewer(const std::string& id, WsClient& h, std::string& sid,
                                     const std::string& name = "PC - Cam", const std::string& from = {}) {
        auto v = open("/v1/view?id=" + id, from);
        if (!v) return nullptr;
        auto hi = h.next();
        EXPECT_TRUE(hi);
        if (!hi) return v;
        json env = json::parse(*hi);
        sid = env.value("sid", "");
        EXPECT_FALSE(sid.empty());
        EXPECT_LE(sid.size(), 64u);
        EXPECT_EQ(*hi, R"({"msg":{"servers":)" + kIce + R"(,"t":"hi"},"sid":)" + json(sid).dump() + R"(,"t":"from"})");
        json ice = {{"t", "ice"}, {"name", name}, {"servers", json::parse(kIce)}};
        EXPECT_EQ(v->next(), ice.dump());
        return v;
    }

    // Proves that h is still served: a ping gets its pong as the very next message.
    void expect_alive(WsClient& h) {
        h.send(R"({"t":"ping"})");
        EXPECT_EQ(h.next(), R"({"t":"pong"})");
    }
};

}  // namespace

TEST_F(SignalService, RegistrationTakenAndKeepAlive) {
    auto a = host("123456789");
    ASSERT_TRUE(a);
    expect_alive(*a);

    auto other = open("/v1/share?id=123456789");
    ASSERT_TRUE(other);
    other->send(auth(kSecretB));
    EXPECT_EQ(other->next(), R"({"t":"taken"})");
    // A refused host is not registered: it cannot address anyone.
    other->send(R"({"t":"to","sid":"s1","msg":{"t":"busy"}})");
    EXPECT_EQ(other->next(), R"({"t":"bad"})");
    EXPECT_FALSE(other->closed());

    // The owner still holds the ID and its viewers reach it.
    std::string sid;
    auto v = viewer("123456789", *a, sid);
    ASSERT_TRUE(v);

    // While the owner is away the ID stays its own.
    a->close();
    EXPECT_TRUE(v->wait_closed());
    auto probe = open("/v1/view?id=123456789");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->next(), R"({"t":"offline"})");
    other->send(auth(kSecretB));
    EXPECT_EQ(other->next(), R"({"t":"taken"})");
    EXPECT_TRUE(host("123456789"));
}

TEST_F(SignalService, SameSecretOnANewSocketReplacesTheStaleOne) {
    auto old_host = host("123456789");
    ASSERT_TRUE(old_host);
    std::string sid;
    auto old_viewer = viewer("123456789", *old_host, sid);
    ASSERT_TRUE(old_viewer);

    // 62 ASCII bytes and a two-byte character: the 63-byte cut falls inside it.
    const std::string long_name = std::string(62, 'n') + "\xC3\xA9" + "tail";
    auto fresh = host("123456789", kSecretA, long_name);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(old_host->wait_closed());
    EXPECT_TRUE(old_viewer->wait_closed()) << "sessions of the stale socket are gone with it";

    std::string sid2;
    auto v = viewer("123456789", *fresh, sid2, std::string(62, 'n'));
    ASSERT_TRUE(v);
    EXPECT_NE(sid2, sid);
}

TEST_F(SignalService, PairingAndRelayingByteForByteInOrder) {
    auto h = host("987654321");
    ASSERT_TRUE(h);
    h->send(R"({"name":"K\u00fcche","t":"name"})");
    expect_alive(*h);
    std::string sa, sb;
    auto a = viewer("987654321", *h, sa,
                    "K\xC3\xBC"
                    "che");
    auto b = viewer("987654321", *h, sb,
                    "K\xC3\xBC"
                    "che");
    ASSERT_TRUE(a && b);
    EXPECT_NE(sa, sb);

    // Viewer to host: the viewer's own text inside the envelope, spacing and escapes kept.
    const std::string offer = " {\"t\" : \"offer\", \"v\":1, \"sdp\":\"v=0\\r\\na=x\\u0041\\r\\n\", \"pa\":\"04ab\"}";
    const std::string cand = R"({"t":"cand","c":"a=candidate:1 1 UDP 2130706431 10.0.0.2 5000 typ host","mid":"0"})";
    const std::string confirm = R"({"t":"confirm","ca":"00ff"})";
    for (const auto& m : {offer, cand, confirm}) a->send(m);
    for (const auto& m : {offer, cand, confirm})
        EXPECT_EQ(h->next(), "{\"msg\":" + m + ",\"sid\":" + json(sa).dump() + ",\"t\":\"from\"}");
    // A byte-order mark in front is skipped by the parser; the host gets what was parsed.
    a->send("\xEF\xBB\xBF" + cand);
    auto with_bom = h->next();
    EXPECT_EQ(with_bom, "{\"msg\":" + cand + ",\"sid\":" + json(sa).dump() + ",\"t\":\"from\"}");
    EXPECT_TRUE(json::parse(with_bom.value_or(""), nullptr, false).is_object());

    // Host to viewer: exactly the bytes of "msg", to the named viewer only.
    const std::string answer = R"({ "t":"answer","sdp":"v=0\r\n","pb":"04cd","cb":"beef", "extra":[1.50,{"k":null}] })";
    h->send("{\"t\":\"to\",\"sid\":" + json(sa).dump() + ",\"msg\":" + answer + "}");
    h->send("{\"msg\":{\"t\":\"cand\",\"c\":\"a=candidate:2\",\"mid\":\"0\"},\"sid\":" + json(sa).dump() +
            ",\"t\":\"to\"}");
    h->send("{\"t\":\"to\",\"sid\":" + json(sb).dump() + ",\"msg\":{\"t\":\"busy\"}}");
    EXPECT_EQ(a->next(), answer);
    EXPECT_EQ(a->next(), R"({"t":"cand","c":"a=candidate:2","mid":"0"})");
    // A refusal from the host is that viewer's last message: its slot goes back.
    EXPECT_EQ(b->next(), R"({"t":"busy"})");
    EXPECT_TRUE(b->wait_closed());
    EXPECT_EQ(h->next(), R"({"sid":)" + json(sb).dump() + R"(,"t":"gone"})");

    // Gone: the host hears of a viewer that left; later "to" for it reaches nobody.
    a->close();
    EXPECT_EQ(h->next(), R"({"sid":)" + json(sa).dump() + R"(,"t":"gone"})");
    h->send("{\"t\":\"to\",\"sid\":" + json(sa).dump() + ",\"msg\":{\"t\":\"bad\"}}");
    expect_alive(*h);
}

TEST_F(SignalService, AHostReachesOnlyItsOwnViewers) {
    auto h1 = host("111111111");
    auto h2 = host("222222222", kSecretB);
    ASSERT_TRUE(h1 && h2);
    std::string s1, s2;
    auto v1 = viewer("111111111", *h1, s1);
    auto v2 = viewer("222222222", *h2, s2);
    ASSERT_TRUE(v1 && v2);
    h1->send("{\"t\":\"to\",\"sid\":" + json(s2).dump() + ",\"msg\":{\"t\":\"badpin\"}}");
    h2->send("{\"t\":\"to\",\"sid\":" + json(s2).dump() + ",\"msg\":{\"t\":\"cand\"}}");
    EXPECT_EQ(v2->next(), R"({"t":"cand"})") << "the foreign host's message must not arrive";
}

TEST_F(SignalService, HostLeavingClosesItsViewers) {
    auto h = host("123123123");
    ASSERT_TRUE(h);
    std::string s1, s2;
    auto v1 = viewer("123123123", *h, s1);
    auto v2 = viewer("123123123", *h, s2);
    ASSERT_TRUE(v1 && v2);
    h->close();
    EXPECT_TRUE(v1->wait_closed());
    EXPECT_TRUE(v2->wait_closed());

    auto late = open("/v1/view?id=123123123");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->next(), R"({"t":"offline"})");
    EXPECT_TRUE(late->wait_closed());
}

TEST_F(SignalService, StopsCleanlyWithClientsConnected) {
    auto h = host("123123123");
    ASSERT_TRUE(h);
    std::string sid;
    auto v = viewer("123123123", *h, sid);
    ASSERT_TRUE(v);
    auto idle = raw();
    ASSERT_TRUE(idle);
    expect_alive(*h);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(service->stop(), 0) << "a host, a viewer and a bare connection still open";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    service = std::make_unique<ServiceProcess>(args);  // for TearDown
}

TEST_F(SignalService, LockRefusesViewersForTheRequestedTime) {
    auto h = host("555555555");
    ASSERT_TRUE(h);
    auto locked_at = std::chrono::steady_clock::now();
    h->send(R"({"minutes":10,"t":"lock"})");
    expect_alive(*h);

    auto v = open("/v1/view?id=555555555");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->next(), R"({"t":"locked"})");
    EXPECT_TRUE(v->wait_closed());

    // Reconnecting the host does not lift the lock.
    h.reset();
    h = host("555555555");
    ASSERT_TRUE(h);
    auto again = open("/v1/view?id=555555555");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->next(), R"({"t":"locked"})");

    // Lifted once 600 ms have passed, never before.
    std::optional<std::string> first;
    std::unique_ptr<WsClient> w;
    for (int i = 0; i < 100; i++) {
        w = open("/v1/view?id=555555555");
        ASSERT_TRUE(w);
        first = w->next();
        if (first != R"({"t":"locked"})") break;
        loop.run_until([] { return false; }, 50);
    }
    auto lifted_after = std::chrono::steady_clock::now() - locked_at;
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(*first).value("t", ""), "ice");
    EXPECT_GE(lifted_after, std::chrono::milliseconds(600));
    EXPECT_TRUE(h->next()) << "the host got the viewer's hi";
}

TEST_F(SignalService, Refusals) {
    struct Case {
        std::string path;
        std::string reply;
    } cases[] = {
        {"/v1/view?id=444444444", R"({"t":"offline"})"},
        {"/v1/view?id=044444444", R"({"t":"bad"})"},
        {"/v1/view?id=44444444", R"({"t":"bad"})"},
        {"/v1/view?id=444%20444%20444", R"({"t":"bad"})"},
        {"/v1/view", R"({"t":"bad"})"},
        {"/v1/share?id=abc", R"({"t":"bad"})"},
        {"/v1/view/x?id=444444444", R"({"t":"bad"})"},
    };
    for (const auto& c : cases) {
        auto v = open(c.path);
        ASSERT_TRUE(v) << c.path;
        EXPECT_EQ(v->next(), c.reply) << c.path;
        EXPECT_TRUE(v->wait_closed()) << c.path;
    }

    // One address holds at most four of an ID's eight slots; a ninth viewer finds the
    // host busy; the eight keep their pairing.
    auto h = host("444444444");
    ASSERT_TRUE(h);
    std::vector<std::unique_ptr<WsClient>> viewers;
    std::vector<std::string> sids(8);
    for (int i = 0; i < 8; i++) {
        if (i == 4) {
            auto fifth = open("/v1/view?id=444444444", "127.0.0.1");
            ASSERT_TRUE(fifth);
            EXPECT_EQ(fifth->next(), R"({"t":"busy"})");
        }
        viewers.push_back(viewer("444444444", *h, sids[i], "PC - Cam", i < 4 ? "127.0.0.1" : "127.0.0.2"));
        ASSERT_TRUE(viewers.back());
    }
    auto ninth = open("/v1/view?id=444444444", "127.0.0.3");
    ASSERT_TRUE(ninth);
    EXPECT_EQ(ninth->next(), R"({"t":"busy"})");
    EXPECT_TRUE(ninth->wait_closed());

    // One leaves, and there is room again.
    viewers[3]->close();
    EXPECT_EQ(json::parse(h->next().value_or("{}")).value("t", ""), "gone");
    std::string sid;
    EXPECT_TRUE(viewer("444444444", *h, sid, "PC - Cam", "127.0.0.1"));
}

TEST_F(SignalService, HostileInputLeavesOtherClientsServed) {
    auto h = host("777777777");
    ASSERT_TRUE(h);
    std::string good_sid;
    auto good = viewer("777777777", *h, good_sid);
    ASSERT_TRUE(good);

    const std::string deep = "{\"t\":\"offer\",\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    const std::vector<std::string> hostile = {
        "not json",
        "[]",
        "5",
        "{}",
        R"({"t":5})",
        R"({"t":["ping"]})",
        R"({"t":"hello"})",
        R"({"t":"hi","servers":[{"urls":"turn:evil.example.org","username":"x","credential":"y"}]})",
        R"({"t":"ok"})",
        deep,
        "{\"t\":\"offer\",\"sdp\":\"\x01\"}",
    };

    // On the host's socket each is answered "bad" and the host stays registered.
    for (const auto& m : hostile) {
        h->send(m);
        EXPECT_EQ(h->next(), R"({"t":"bad"})") << m.substr(0, 40);
    }
    const std::vector<std::string> host_only = {
        R"({"t":"auth","secret":5})",
        R"({"t":"auth","secret":"short"})",
        R"({"t":"to","sid":5,"msg":{"t":"bad"}})",
        R"({"t":"to","sid":"x","msg":"hi"})",
        R"({"t":"lock","minutes":"10"})",
        R"({"t":"lock","minutes":-1})",
        R"({"t":"name","name":[]})",
    };
    for (const auto& m : host_only) {
        h->send(m);
        EXPECT_EQ(h->next(), R"({"t":"bad"})") << m;
    }
    h->send_binary("\x01\x02");
    EXPECT_EQ(h->next(), R"({"t":"bad"})");
    expect_alive(*h);

    // On a viewer's socket each ends that viewer, and its host hears "gone".
    for (const auto& m : hostile) {
        std::string sid;
        auto v = viewer("777777777", *h, sid);
        ASSERT_TRUE(v);
        v->send(m);
        EXPECT_EQ(v->next(), R"({"t":"bad"})") << m.substr(0, 40);
        EXPECT_TRUE(v->wait_closed());
        EXPECT_EQ(h->next(), R"({"sid":)" + json(sid).dump() + R"(,"t":"gone"})") << m.substr(0, 40);
    }

    // An oversize message closes only the socket that sent it.
    std::string sid;
    auto big = viewer("777777777", *h, sid);
    ASSERT_TRUE(big);
    big->send(R"({"t":"cand","c":")" + std::string(200 * 1024, 'x') + R"("})");
    EXPECT_TRUE(big->wait_closed());
    EXPECT_EQ(h->next(), R"({"sid":)" + json(sid).dump() + R"(,"t":"gone"})");

    // The first viewer is still paired and relayed.
    good->send(R"({"t":"confirm","ca":"01"})");
    EXPECT_EQ(h->next(), R"({"msg":{"t":"confirm","ca":"01"},"sid":)" + json(good_sid).dump() + R"(,"t":"from"})");
    h->send("{\"t\":\"to\",\"sid\":" + json(good_sid).dump() + ",\"msg\":{\"t\":\"badpin\"}}");
    EXPECT_EQ(good->next(), R"({"t":"badpin"})");
}

TEST(SignalServiceCommandLine, BadOptionsAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"--ice", "{}"},
        {"--ice", "[1,"},
        {"--ice", "@/nonexistent/ice.json"},
        {"--cert", "/nonexistent/cert.pem"},
        {"--cert", "/nonexistent/cert.pem", "--key", "/nonexistent/key.pem"},
        {"--time-scale", "0"},
        {"--port", "70000"},
        {"--listen", "not-an-address"},
        {"--bogus"},
        {"stray"},
    };
    for (const auto& args : cases) {
        ServiceProcess p(args);
        EXPECT_FALSE(p.running()) << args[0];
        EXPECT_NE(p.stop(), 0) << args[0];
    }
}

class SecureSignalService : public SignalService {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        char tmpl[] = "/tmp/gm-signal-tls-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
            " -keyout " +
            (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        args.insert(args.end(), {"--cert", (dir / "cert.pem").string(), "--key", (dir / "key.pem").string()});
        // LeakSanitizer (GCC 12) crashes scanning the thread-local storage that the
        // TLS backend's dlopen'ed library leaves on a worker thread, so leaks are
        // checked by the plain-ws tests only.
        const char* asan = std::getenv("ASAN_OPTIONS");
        child_env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
        SignalService::SetUp();
    }

    void TearDown() override {
        SignalService::TearDown();
        std::filesystem::remove_all(dir);
    }
};

TEST_F(SecureSignalService, ClientTrustingTheCertificateConnects) {
    std::string url = "wss://127.0.0.1:" + std::to_string(service->port()) + "/v1/share?id=123456789";
    std::string error;
    auto h = WsClient::connect(loop, url, (dir / "cert.pem").string(), &error);
    ASSERT_TRUE(h) << error;
    h->send(auth(kSecretA));
    EXPECT_EQ(h->next(), R"({"t":"ok"})");

    // The same service refuses to be trusted without the certificate.
    auto untrusted = WsClient::connect(loop, url, {}, &error);
    EXPECT_FALSE(untrusted);
    // And it does not speak plain ws on that port.
    EXPECT_FALSE(
        WsClient::connect(loop, "ws://127.0.0.1:" + std::to_string(service->port()) + "/v1/share?id=123456789"));
}

// What one stranger can hold, each limit set small.

TEST_F(SignalService, ConnectionsAreCappedPerAddressAndInAllThenFreed) {
    ASSERT_NO_FATAL_FAILURE(restart(
        {"--max-connections", "12", "--max-per-address", "5", "--handshake-timeout", "3", "--auth-timeout", "1"}));
    // The oldest connection is a registered host.
    std::unique_ptr<WsClient> h;
    ASSERT_EQ(claim("123456789", kSecretA, "127.0.0.3", &h), R"({"t":"ok"})");
    // Bare TCP connections that never send a byte: five fill one address's share...
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 5; i++) idle.push_back(raw("127.0.0.1"));
    auto sixth = raw("127.0.0.1");
    ASSERT_TRUE(sixth);
    EXPECT_TRUE(sixth->wait_closed(1000)) << "over the per-address cap";
    // ...and three addresses fill the service.
    for (int i = 0; i < 5; i++) idle.push_back(raw("127.0.0.2"));
    idle.push_back(raw("127.0.0.3"));
    for (auto& c : idle) {
        ASSERT_TRUE(c);
        EXPECT_FALSE(c->wait_closed(0)) << "held until the handshake time-out";
    }
    // With the service full a newcomer is let in, and the oldest connection that has not
    // authenticated makes room: not the host, which is older still.
    auto newcomer = raw("127.0.0.4");
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(idle[0]->wait_closed(1000)) << "the oldest unauthenticated connection goes";
    EXPECT_FALSE(newcomer->wait_closed(300));
    for (size_t i = 1; i < idle.size(); i++) EXPECT_FALSE(idle[i]->wait_closed(0)) << i;
    expect_alive(*h);
    EXPECT_TRUE(newcomer->upgrade("/v1/view?id=123456789"));
    EXPECT_EQ(json::parse(newcomer->next().value_or("{}")).value("t", ""), "ice");
    EXPECT_EQ(json::parse(h->next().value_or("{}")).value("t", ""), "from") << "its hi";

    // The handshake time-out lets every idle one go, and the room is back.
    for (auto& c : idle) EXPECT_TRUE(c->wait_closed(8000));
    auto h2 = host("222222222", kSecretB);
    ASSERT_TRUE(h2);

    // A host socket that opens and never authenticates is closed; the registered one stays.
    auto silent = raw();
    ASSERT_TRUE(silent);
    ASSERT_TRUE(silent->upgrade("/v1/share?id=333333333"));
    EXPECT_TRUE(silent->wait_closed(5000));
    expect_alive(*h);
}

TEST_F(SignalService, AServiceFullOfRegisteredHostsRefusesNewcomers) {
    ASSERT_NO_FATAL_FAILURE(restart({"--max-connections", "3"}));
    std::vector<std::unique_ptr<WsClient>> hosts(3);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(claim("10000000" + std::to_string(i + 1), kSecretA, "127.0.0.1", &hosts[i]), R"({"t":"ok"})");
    auto late = raw("127.0.0.2");
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->wait_closed(1000)) << "nobody unauthenticated to make room";
    for (auto& h : hosts) expect_alive(*h);
}

// Lines in a file that hold `what`.
int count_lines(const std::string& path, const std::string& what) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find(what) != std::string::npos;
    return n;
}

// Runs out of descriptors on purpose: accepting pauses, says so once, and resumes once
// they are free.
TEST(SignalServiceDescriptors, AcceptingResumesAfterRunningOut) {
    char tmpl[] = "/tmp/gm-signal-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path dir = tmpl;
    std::string log = (dir / "stderr").string();
    ServiceProcess service({"--max-connections", "500", "--max-per-address", "500", "--handshake-timeout", "60"}, {},
                           {"/usr/bin/prlimit", "--nofile=48:48", "--"}, log);
    ASSERT_TRUE(service.running());
    TestLoop loop;
    {
        std::vector<std::unique_ptr<RawClient>> hold;
        for (int i = 0; i < 80; i++) {
            hold.push_back(RawClient::tcp(&loop, service.port()));
            ASSERT_TRUE(hold.back()) << i;
        }
        // The last ones wait in the listen queue: no descriptor is left for them.
        EXPECT_FALSE(hold.back()->upgrade("/v1/view?id=123456789", 1000));
        // Paused for three seconds in all, retrying every 100 ms: one line says so.
        loop.run_until([] { return false; }, 2000);
        EXPECT_EQ(count_lines(log, "Too many open files"), 1);
    }
    // All let go: the service accepts again.
    std::string url = "ws://127.0.0.1:" + std::to_string(service.port()) + "/v1/share?id=123456789";
    auto h = WsClient::connect(loop, url);
    ASSERT_TRUE(h) << "the service no longer accepts";
    h->send(auth(kSecretA));
    EXPECT_EQ(h->next(), R"({"t":"ok"})");
    EXPECT_EQ(service.stop(), 0);
    std::filesystem::remove_all(dir);
}

TEST_F(SignalService, ClaimsAreBoundedPerAddressAndNeverTakenFromTheirHost) {
    ASSERT_NO_FATAL_FAILURE(restart({"--claims-per-address", "3", "--claims-max", "6"}));
    // Three IDs from one address; its fourth is refused and its socket closed.
    for (const char* id : {"100000001", "100000002", "100000003"})
        EXPECT_EQ(claim(id, kSecretA, "127.0.0.1"), R"({"t":"ok"})") << id;
    std::unique_ptr<WsClient> refused;
    EXPECT_EQ(claim("100000004", kSecretA, "127.0.0.1", &refused), R"({"t":"bad"})");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->wait_closed());
    // Two more from another address; the last claim left is kept for an address that
    // holds none, so its third is refused and a newcomer's taken.
    for (const char* id : {"200000001", "200000002"})
        EXPECT_EQ(claim(id, kSecretB, "127.0.0.2"), R"({"t":"ok"})") << id;
    EXPECT_EQ(claim("200000003", kSecretB, "127.0.0.2"), R"({"t":"bad"})");
    EXPECT_EQ(claim("300000001", kSecretB, "127.0.0.3"), R"({"t":"ok"})");
    // Full now: a fourth address finds no room.
    EXPECT_EQ(claim("400000001", kSecretB, "127.0.0.4"), R"({"t":"bad"})");
    // Full as it is, nothing is evicted: every owner, now offline, gets its ID back,
    // from any address, and a stranger gets "taken".
    for (const char* id : {"100000001", "100000002", "100000003"}) {
        EXPECT_EQ(claim(id, kSecretB, "127.0.0.3"), R"({"t":"taken"})") << id;
        EXPECT_EQ(claim(id, kSecretA, "127.0.0.4"), R"({"t":"ok"})") << id;
    }
}

// Behind the trusted proxy a client is the last address the proxy added, grouped as if
// it had connected itself; anyone else's X-Forwarded-For is not looked at.
TEST_F(SignalService, ClientsBehindTheTrustedProxyAreCountedByTheirOwnNetwork) {
    ASSERT_NO_FATAL_FAILURE(restart({"--trusted-proxy", "127.0.0.1", "--claims-per-network", "3"}));
    auto claim_via = [&](const std::string& id, const std::string& from, const std::string& xff) {
        auto h = WsClient::connect(loop, base() + "/v1/share?id=" + id, {}, nullptr, from, {{"X-Forwarded-For", xff}});
        EXPECT_TRUE(h) << xff;
        if (!h) return std::string();
        h->send(auth(kSecretA));
        return h->next().value_or("");
    };
    // Three /64s of one /48 through the proxy, each once; then the /48 is full.
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(claim_via("10000000" + std::to_string(i), "127.0.0.1", "2001:db8:1:" + std::to_string(i) + "::1"),
                  R"({"t":"ok"})")
            << i;
    EXPECT_EQ(claim_via("100000004", "127.0.0.1", "192.0.2.7, 2001:db8:1:4::1"), R"({"t":"bad"})");
    EXPECT_EQ(claim_via("100000005", "127.0.0.1", "2001:db8:1:4::1, 2001:db8:2:1::1"), R"({"t":"ok"})")
        << "the last address counts";
    // Not the proxy: its header is ignored and its own address counts.
    for (int i = 6; i <= 8; i++)
        EXPECT_EQ(claim_via("10000000" + std::to_string(i), "127.0.0.2", "2001:db8:3::1"), R"({"t":"ok"})") << i;
    EXPECT_EQ(claim_via("100000009", "127.0.0.2", "2001:db8:4::1"), R"({"t":"bad"})");
}

TEST_F(SignalService, ClaimsFromOneAddressAreRateLimited) {
    ASSERT_NO_FATAL_FAILURE(restart({"--claims-per-minute", "2"}));
    EXPECT_EQ(claim("100000001", kSecretA, "127.0.0.1"), R"({"t":"ok"})");
    EXPECT_EQ(claim("100000002", kSecretA, "127.0.0.1"), R"({"t":"ok"})");
    EXPECT_EQ(claim("100000003", kSecretA, "127.0.0.1"), R"({"t":"bad"})");
    EXPECT_EQ(claim("100000003", kSecretA, "127.0.0.2"), R"({"t":"ok"})") << "another address";
    EXPECT_EQ(claim("100000001", kSecretA, "127.0.0.1"), R"({"t":"ok"})") << "an owner returning";
}

TEST_F(SignalService, ClaimsSurviveARestartAndACrash) {
    char tmpl[] = "/tmp/gm-signal-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path dir = tmpl;
    std::string state = (dir / "claims").string();
    ASSERT_NO_FATAL_FAILURE(restart({"--state", state}));
    EXPECT_EQ(claim("123456789", kSecretA, "127.0.0.1"), R"({"t":"ok"})");
    auto h = host("123456789");
    ASSERT_TRUE(h);
    h->send(R"({"minutes":10,"t":"lock"})");
    expect_alive(*h);
    h.reset();
    ASSERT_NO_FATAL_FAILURE(restart({"--state", state}));  // a clean stop writes the file
    EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(std::filesystem::exists(state + ".tmp"));
    EXPECT_EQ(claim("123456789", kSecretB, "127.0.0.2"), R"({"t":"taken"})");
    EXPECT_EQ(claim("123456789", kSecretA, "127.0.0.2"), R"({"t":"ok"})");

    // A claim reaches the file within a second or two, without a clean stop.
    EXPECT_EQ(claim("987654321", kSecretA, "127.0.0.1"), R"({"t":"ok"})");
    loop.run_until([] { return false; }, 2500);
    service->stop(SIGKILL);
    service = std::make_unique<ServiceProcess>(std::vector<std::string>{"--state", state});
    ASSERT_TRUE(service->running());
    EXPECT_EQ(claim("987654321", kSecretB, "127.0.0.2"), R"({"t":"taken"})");
    EXPECT_EQ(claim("123456789", kSecretB, "127.0.0.2"), R"({"t":"taken"})");

    // A file that is not a claims file stops the service instead of being ignored.
    EXPECT_EQ(service->stop(), 0);
    { std::ofstream(state) << "something else\n"; }
    ServiceProcess refused({"--state", state});
    EXPECT_FALSE(refused.running());
    service = std::make_unique<ServiceProcess>(args);  // for TearDown
    std::filesystem::remove_all(dir);
}

TEST(SignalServiceCommandLine, AStateFolderThatCannotBeWrittenStopsTheStart) {
    char tmpl[] = "/tmp/gm-signal-folder-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path dir = tmpl;
    std::string log = (dir / "stderr").string();
    std::ofstream(dir / "file") << "x";
    std::filesystem::create_directory(dir / "closed");
    // A folder its user may not write: as root, the service runs as nobody for this.
    std::vector<std::string> as_other;
    if (geteuid() == 0)
        as_other = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    else
        std::filesystem::permissions(dir / "closed",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    struct Case {
        std::string state;
        std::vector<std::string> prefix;
        std::string cause;
    } cases[] = {
        {"/nonexistent-gm-folder/claims", {}, "No such file or directory"},
        {(dir / "file" / "claims").string(), {}, "Not a directory"},
        {(dir / "closed" / "claims").string(), as_other, "Permission denied"},
    };
    for (const auto& c : cases) {
        ServiceProcess p({"--state", c.state}, {}, c.prefix, log);
        EXPECT_FALSE(p.running()) << c.state;
        EXPECT_EQ(p.stop(), 1) << c.state;
        EXPECT_EQ(count_lines(log, "cannot write the state file's folder"), 1) << c.state;
        EXPECT_EQ(count_lines(log, c.cause), 1) << c.state;
    }
    // A folder it can write: it starts, and leaves nothing behind until the first claim.
    ServiceProcess p({"--state", (dir / "claims").string()});
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "claims.tmp"));
    std::filesystem::remove_all(dir);
}

// The SHA-256 of a secret, in hex, as the claims file keeps it.
std::string digest(const std::string& secret) {
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, secret.c_str(), -1);
    std::string out(hex);
    g_free(hex);
    return out;
}

// At --time-scale 0.0005 the claims' hour is 2 s; a trial of 0.001 h is 3.6 s.
TEST_F(SignalService, ClaimsNeverUsedAgainAreForgottenAfterTheirTrial) {
    char tmpl[] = "/tmp/gm-signal-trial-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path dir = tmpl;
    std::string state = (dir / "claims").string();
    // A file of the earlier version: its claim counts as used and is kept.
    int64_t now_s = g_get_real_time() / 1000000;
    std::ofstream(state) << "gm-signal-claims 1\n300000003 " << digest(kSecretA) << " " << now_s - 100
                         << " 0 127.0.0.9\n";
    std::vector<std::string> flags{"--state", state, "--time-scale", "0.0005", "--claim-trial-hours", "0.001"};
    ASSERT_NO_FATAL_FAILURE(restart(flags));
    auto made = std::chrono::steady_clock::now();
    // Claimed, left, never back: its making survives a restart.
    EXPECT_EQ(claim("100000001", kSecretA, "127.0.0.1"), R"({"t":"ok"})");
    ASSERT_NO_FATAL_FAILURE(restart(flags));
    // Claimed and kept registered past the claims' hour: used.
    std::unique_ptr<WsClient> used;
    EXPECT_EQ(claim("100000002", kSecretA, "127.0.0.1", &used), R"({"t":"ok"})");
    loop.run_until([] { return false; }, 3000);
    expect_alive(*used);
    used.reset();
    // Past the trial of the first one (and a sweep).
    loop.run_until([&] { return std::chrono::steady_clock::now() - made > std::chrono::milliseconds(5200); }, 6000);

    EXPECT_EQ(claim("100000001", kSecretB, "127.0.0.2"), R"({"t":"ok"})") << "forgotten: anyone may claim it";
    EXPECT_EQ(claim("100000002", kSecretB, "127.0.0.2"), R"({"t":"taken"})") << "used: kept";
    EXPECT_EQ(claim("300000003", kSecretB, "127.0.0.2"), R"({"t":"taken"})") << "from the old file: kept";
    EXPECT_EQ(claim("300000003", kSecretA, "127.0.0.2"), R"({"t":"ok"})");
    EXPECT_EQ(service->stop(), 0);
    std::ifstream in(state);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "gm-signal-claims 2");
    service = std::make_unique<ServiceProcess>(args);  // for TearDown
    std::filesystem::remove_all(dir);
}

// Peak resident memory of a process, in KiB.
long peak_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

TEST_F(SignalService, AHostThatDoesNotReadIsClosedNotBuffered) {
    ASSERT_NO_FATAL_FAILURE(restart({"--send-queue-max", "256", "--receive-rate", "1000000"}));
    auto h = raw("127.0.0.1", 4096);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->upgrade("/v1/share?id=123456789"));
    h->send_text(auth(kSecretA));
    ASSERT_EQ(h->next(), R"({"t":"ok"})");
    // From here on the host reads nothing; its own viewer feeds it, as fast as the
    // service reads (a blocking socket of our own, so the flood keeps pace with it).
    auto v = raw();
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->upgrade("/v1/view?id=123456789"));
    ASSERT_EQ(json::parse(v->next().value_or("{}")).value("t", ""), "ice");
    long before = peak_rss_kib(service->pid());
    const std::string cand = R"({"t":"cand","c":")" + std::string(100 * 1024, 'x') + R"(","mid":"0"})";
    int sent = 0;
    bool closed = false;
    while (!closed && sent < 400 && v->send_text(cand)) {  // 40 MB at most
        sent++;
        closed = v->wait_closed(0);
    }
    EXPECT_TRUE(closed || v->wait_closed(10000)) << "the host is closed and its viewers with it";
    long after = peak_rss_kib(service->pid());
    std::printf("relayed %d messages of 100 KiB before the close; peak memory %ld -> %ld KiB\n", sent, before, after);
    EXPECT_LT(sent, 400);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(after - before, 32 * 1024);
#endif
    auto probe = open("/v1/view?id=123456789");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->next(), R"({"t":"offline"})");
}

TEST_F(SignalService, SilentViewersAndDeadSocketsLoseTheirSlots) {
    ASSERT_NO_FATAL_FAILURE(restart({"--offer-timeout", "1", "--answer-timeout", "1", "--confirm-timeout", "2",
                                     "--ping-interval", "1", "--pong-timeout", "3"}));
    auto h = host("123456789");
    ASSERT_TRUE(h);
    // Eight viewers that never make an offer take every slot, for a second only.
    std::vector<std::unique_ptr<WsClient>> silent;
    std::vector<std::string> sids(8);
    for (int i = 0; i < 8; i++) {
        silent.push_back(viewer("123456789", *h, sids[i], "PC - Cam", i < 4 ? "127.0.0.1" : "127.0.0.2"));
        ASSERT_TRUE(silent.back());
    }
    auto ninth = open("/v1/view?id=123456789");
    ASSERT_TRUE(ninth);
    EXPECT_EQ(ninth->next(), R"({"t":"busy"})");
    for (auto& v : silent) {
        EXPECT_EQ(v->next(3000), R"({"t":"bad"})");
        EXPECT_TRUE(v->wait_closed());
    }
    int gone = 0;
    for (int i = 0; i < 8; i++) gone += json::parse(h->next().value_or("{}")).value("t", "") == "gone";
    EXPECT_EQ(gone, 8);

    // A viewer that makes its offer and confirms the host's answer keeps its slot past
    // every time-out, answering pings.
    std::string sid;
    auto v = viewer("123456789", *h, sid);
    ASSERT_TRUE(v);
    v->send(R"({"t":"offer","v":1,"sdp":"v=0","pa":"04"})");
    EXPECT_EQ(json::parse(h->next().value_or("{}")).value("t", ""), "from");
    h->send("{\"t\":\"to\",\"sid\":" + json(sid).dump() + ",\"msg\":{\"t\":\"answer\",\"sdp\":\"v=0\"}}");
    EXPECT_EQ(json::parse(v->next().value_or("{}")).value("t", ""), "answer");
    v->send(R"({"t":"confirm","ca":"00"})");
    EXPECT_EQ(json::parse(h->next().value_or("{}")).value("t", ""), "from");
    EXPECT_FALSE(v->wait_closed(4500));

    // One that made its offer and confirmed, and then stops answering pings, is closed;
    // so is a host.
    auto dead = raw();
    ASSERT_TRUE(dead);
    dead->answer_pings = false;
    ASSERT_TRUE(dead->upgrade("/v1/view?id=123456789"));
    auto hi = json::parse(h->next().value_or("{}"));
    std::string dead_sid = hi.value("sid", "");
    EXPECT_EQ(json::parse(dead->next().value_or("{}")).value("t", ""), "ice");
    dead->send_text(R"({"t":"offer","v":1,"sdp":"v=0","pa":"04"})");
    EXPECT_EQ(json::parse(h->next().value_or("{}")).value("t", ""), "from");
    h->send("{\"t\":\"to\",\"sid\":" + json(dead_sid).dump() + ",\"msg\":{\"t\":\"answer\",\"sdp\":\"v=0\"}}");
    EXPECT_EQ(json::parse(dead->next().value_or("{}")).value("t", ""), "answer");
    dead->send_text(R"({"t":"confirm","ca":"00"})");
    EXPECT_EQ(json::parse(h->next().value_or("{}")).value("t", ""), "from");
    auto quiet_from = std::chrono::steady_clock::now();
    EXPECT_TRUE(dead->wait_closed(8000));
    EXPECT_GE(std::chrono::steady_clock::now() - quiet_from, std::chrono::milliseconds(2500))
        << "closed by the pong time-out, not before";
    EXPECT_EQ(h->next(), R"({"sid":)" + json(dead_sid).dump() + R"(,"t":"gone"})");

    auto dead_host = raw();
    ASSERT_TRUE(dead_host);
    dead_host->answer_pings = false;
    ASSERT_TRUE(dead_host->upgrade("/v1/share?id=222222222"));
    dead_host->send_text(auth(kSecretB));
    EXPECT_EQ(dead_host->next(), R"({"t":"ok"})");
    EXPECT_TRUE(dead_host->wait_closed(8000));
    auto probe = open("/v1/view?id=222222222");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->next(), R"({"t":"offline"})");
    expect_alive(*h);
    EXPECT_FALSE(v->closed());
}

// Squatters: each takes a slot with one junk offer and then only answers pings.
TEST_F(SignalService, ViewersThatLeadNowhereGiveTheirSlotsBack) {
    ASSERT_NO_FATAL_FAILURE(restart({"--answer-timeout", "1", "--confirm-timeout", "2"}));
    auto h = host("123456789");
    ASSERT_TRUE(h);
    std::vector<std::unique_ptr<WsClient>> squat;
    std::vector<std::string> sids(8);
    for (int i = 0; i < 8; i++) {
        squat.push_back(viewer("123456789", *h, sids[i], "PC - Cam", i < 4 ? "127.0.0.1" : "127.0.0.2"));
        ASSERT_TRUE(squat.back());
        squat.back()->send(R"({"t":"offer","v":1,"sdp":"junk","pa":"00"})");
        EXPECT_EQ(json::parse(h->next().value_or("{}")).value("t", ""), "from");
    }
    auto offered = std::chrono::steady_clock::now();
    auto busy = open("/v1/view?id=123456789", "127.0.0.3");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->next(), R"({"t":"busy"})");

    // The host refuses two, answers one that never confirms, and says nothing to the rest.
    auto to = [&](int i, const std::string& inner) {
        h->send("{\"t\":\"to\",\"sid\":" + json(sids[i]).dump() + ",\"msg\":" + inner + "}");
    };
    to(0, R"({"t":"bad"})");
    to(1, R"({"t":"busy"})");
    to(2, R"({"t":"answer","sdp":"v=0","pb":"04","cb":"00"})");
    EXPECT_EQ(squat[0]->next(), R"({"t":"bad"})");
    EXPECT_EQ(squat[1]->next(), R"({"t":"busy"})");
    EXPECT_EQ(json::parse(squat[2]->next().value_or("{}")).value("t", ""), "answer");
    EXPECT_TRUE(squat[0]->wait_closed(500)) << "a refusal from the host ends the viewer at once";
    EXPECT_TRUE(squat[1]->wait_closed(500));
    EXPECT_LT(std::chrono::steady_clock::now() - offered, std::chrono::milliseconds(900));
    for (int i = 3; i < 8; i++) {
        EXPECT_EQ(squat[i]->next(3000), R"({"t":"bad"})") << i << ": nothing from its host";
        EXPECT_TRUE(squat[i]->wait_closed());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - offered, std::chrono::milliseconds(900));
    EXPECT_FALSE(squat[2]->closed()) << "answered: it has until the confirmation time-out";
    EXPECT_EQ(squat[2]->next(3000), R"({"t":"bad"})") << "no confirmation of the answer";
    EXPECT_TRUE(squat[2]->wait_closed());
    std::set<std::string> gone;
    for (int i = 0; i < 8; i++) {
        json m = json::parse(h->next().value_or("{}"));
        EXPECT_EQ(m.value("t", ""), "gone");
        gone.insert(m.value("sid", ""));
    }
    EXPECT_EQ(gone, std::set<std::string>(sids.begin(), sids.end()));

    // The slots are free again: a viewer from either address is paired.
    std::string sid;
    EXPECT_TRUE(viewer("123456789", *h, sid, "PC - Cam", "127.0.0.1"));
}

TEST_F(SignalService, ViewersComingTooOftenForOneIdAreToldToSlowDown) {
    ASSERT_NO_FATAL_FAILURE(restart({"--viewer-attempts", "3"}));
    for (int i = 0; i < 3; i++) {
        auto v = open("/v1/view?id=333333333");
        ASSERT_TRUE(v);
        EXPECT_EQ(v->next(), R"({"t":"offline"})") << i;
    }
    auto fourth = open("/v1/view?id=333333333");
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->next(), R"({"t":"slow"})");
    EXPECT_TRUE(fourth->wait_closed());
    // Only that ID, from that address.
    for (auto [id, from] : {std::pair{"333333334", "127.0.0.1"}, std::pair{"333333333", "127.0.0.2"}}) {
        auto v = open(std::string("/v1/view?id=") + id, from);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->next(), R"({"t":"offline"})") << id << " " << from;
    }
}

TEST_F(SignalService, AClientThatSendsTooMuchIsClosed) {
    ASSERT_NO_FATAL_FAILURE(restart({"--receive-rate", "16"}));  // 64 KiB at once, 16 KiB more each second
    auto h = host("123456789");
    ASSERT_TRUE(h);
    std::string sid;
    auto v = viewer("123456789", *h, sid);
    ASSERT_TRUE(v);
    const std::string cand = R"({"t":"cand","c":")" + std::string(20 * 1024, 'x') + R"("})";
    for (int i = 0; i < 3; i++) v->send(cand);
    for (int i = 0; i < 3; i++) EXPECT_EQ(json::parse(h->next().value_or("{}")).value("t", ""), "from") << i;
    for (int i = 0; i < 3; i++) v->send(cand);
    EXPECT_TRUE(v->wait_closed());
    EXPECT_EQ(h->next(), R"({"sid":)" + json(sid).dump() + R"(,"t":"gone"})");
    expect_alive(*h);
}

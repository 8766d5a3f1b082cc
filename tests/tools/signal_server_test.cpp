#include "service_harness.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using nlohmann::json;

namespace {

const std::string kIce = R"([{"urls":"stun:stun.example.org:3478"},{"credential":"pw","urls":["turn:relay.example.org:3478?transport=udp"],"username":"u"}])";
const std::string kSecretA(64, 'a');
const std::string kSecretB(64, 'b');

std::string auth(const std::string& secret, const std::string& name = "PC - Cam")
{
    return json{{"t", "auth"}, {"v", 1}, {"secret", secret}, {"name", name}}.dump();
}

class SignalService : public ::testing::Test {
protected:
    // A lock of 10 minutes lasts 600 ms here.
    std::vector<std::string> args{"--ice", kIce, "--time-scale", "0.001"};
    std::vector<std::string> child_env;
    std::unique_ptr<ServiceProcess> service;
    TestLoop loop;

    void SetUp() override
    {
        service = std::make_unique<ServiceProcess>(args, child_env);
        ASSERT_TRUE(service->running());
    }

    void TearDown() override
    {
        EXPECT_EQ(service->stop(), 0) << "the service did not shut down cleanly";
    }

    // The service again, with these flags added to the usual ones.
    void restart(const std::vector<std::string>& extra)
    {
        EXPECT_EQ(service->stop(), 0);
        std::vector<std::string> all = args;
        all.insert(all.end(), extra.begin(), extra.end());
        service = std::make_unique<ServiceProcess>(all, child_env);
        ASSERT_TRUE(service->running());
    }

    std::string base() const { return "ws://127.0.0.1:" + std::to_string(service->port()); }

    // from: the loopback address the client connects from, standing for its address.
    std::unique_ptr<WsClient> open(const std::string& path_and_query, const std::string& from = {})
    {
        auto c = WsClient::connect(loop, base() + path_and_query, {}, nullptr, from);
        EXPECT_TRUE(c) << path_and_query;
        return c;
    }

    std::unique_ptr<RawClient> raw(const std::string& from = "127.0.0.1", int rcvbuf = 0)
    {
        auto c = RawClient::tcp(&loop, service->port(), from, rcvbuf);
        EXPECT_TRUE(c) << from;
        return c;
    }

    // The first reply to an auth for id from this address.
    std::optional<std::string> claim(const std::string& id, const std::string& secret,
                                     const std::string& from, std::unique_ptr<WsClient>* keep = nullptr)
    {
        auto h = open("/v1/share?id=" + id, from);
        if (!h)
            return std::nullopt;
        h->send(auth(secret));
        auto reply = h->next();
        if (keep)
            *keep = std::move(h);
        return reply;
    }

    std::unique_ptr<WsClient> host(const std::string& id, const std::string& secret = kSecretA,
                                   const std::string& name = "PC - Cam")
    {
        auto h = open("/v1/share?id=" + id);
        if (!h)
            return nullptr;
        h->send(auth(secret, name));
        EXPECT_EQ(h->next(), R"({"t":"ok"})");
        return h;
    }

    // A viewer paired with h: returns it and its sid.
    std::unique_ptr<WsClient> viewer(const std::string& id, WsClient& h, std::string& sid,
                                     const std::string& name = "PC - Cam")
    {
        auto v = open("/v1/view?id=" + id);
        if (!v)
            return nullptr;
        auto hi = h.next();
        EXPECT_TRUE(hi);
        if (!hi)
            return v;
        json env = json::parse(*hi);
        sid = env.value("sid", "");
        EXPECT_FALSE(sid.empty());
        EXPECT_LE(sid.size(), 64u);
        EXPECT_EQ(*hi, R"({"msg":{"servers":)" + kIce + R"(,"t":"hi"},"sid":)" + json(sid).dump() +
                           R"(,"t":"from"})");
        json ice = {{"t", "ice"}, {"name", name}, {"servers", json::parse(kIce)}};
        EXPECT_EQ(v->next(), ice.dump());
        return v;
    }

    // Proves that h is still served: a ping gets its pong as the very next message.
    void expect_alive(WsClient& h)
    {
        h.send(R"({"t":"ping"})");
        EXPECT_EQ(h.next(), R"({"t":"pong"})");
    }
};

} // namespace

TEST_F(SignalService, RegistrationTakenAndKeepAlive)
{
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

TEST_F(SignalService, SameSecretOnANewSocketReplacesTheStaleOne)
{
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

TEST_F(SignalService, PairingAndRelayingByteForByteInOrder)
{
    auto h = host("987654321");
    ASSERT_TRUE(h);
    h->send(R"({"name":"K\u00fcche","t":"name"})");
    expect_alive(*h);
    std::string sa, sb;
    auto a = viewer("987654321", *h, sa, "K\xC3\xBC" "che");
    auto b = viewer("987654321", *h, sb, "K\xC3\xBC" "che");
    ASSERT_TRUE(a && b);
    EXPECT_NE(sa, sb);

    // Viewer to host: the viewer's own text inside the envelope, spacing and escapes kept.
    const std::string offer = " {\"t\" : \"offer\", \"v\":1, \"sdp\":\"v=0\\r\\na=x\\u0041\\r\\n\", \"pa\":\"04ab\"}";
    const std::string cand = R"({"t":"cand","c":"a=candidate:1 1 UDP 2130706431 10.0.0.2 5000 typ host","mid":"0"})";
    const std::string confirm = R"({"t":"confirm","ca":"00ff"})";
    for (const auto& m : {offer, cand, confirm})
        a->send(m);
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
    h->send("{\"msg\":{\"t\":\"cand\",\"c\":\"a=candidate:2\",\"mid\":\"0\"},\"sid\":" + json(sa).dump() + ",\"t\":\"to\"}");
    h->send("{\"t\":\"to\",\"sid\":" + json(sb).dump() + ",\"msg\":{\"t\":\"busy\"}}");
    EXPECT_EQ(a->next(), answer);
    EXPECT_EQ(a->next(), R"({"t":"cand","c":"a=candidate:2","mid":"0"})");
    EXPECT_EQ(b->next(), R"({"t":"busy"})");

    // Gone: the host hears of a viewer that left; later "to" for it reaches nobody.
    a->close();
    EXPECT_EQ(h->next(), R"({"sid":)" + json(sa).dump() + R"(,"t":"gone"})");
    h->send("{\"t\":\"to\",\"sid\":" + json(sa).dump() + ",\"msg\":{\"t\":\"bad\"}}");
    expect_alive(*h);
}

TEST_F(SignalService, AHostReachesOnlyItsOwnViewers)
{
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

TEST_F(SignalService, HostLeavingClosesItsViewers)
{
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

TEST_F(SignalService, LockRefusesViewersForTheRequestedTime)
{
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
        if (first != R"({"t":"locked"})")
            break;
        loop.run_until([] { return false; }, 50);
    }
    auto lifted_after = std::chrono::steady_clock::now() - locked_at;
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(*first).value("t", ""), "ice");
    EXPECT_GE(lifted_after, std::chrono::milliseconds(600));
    EXPECT_TRUE(h->next()) << "the host got the viewer's hi";
}

TEST_F(SignalService, Refusals)
{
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

    // A ninth viewer finds the host busy; the eight keep their pairing.
    auto h = host("444444444");
    ASSERT_TRUE(h);
    std::vector<std::unique_ptr<WsClient>> viewers;
    std::vector<std::string> sids(8);
    for (auto& sid : sids) {
        viewers.push_back(viewer("444444444", *h, sid));
        ASSERT_TRUE(viewers.back());
    }
    auto ninth = open("/v1/view?id=444444444");
    ASSERT_TRUE(ninth);
    EXPECT_EQ(ninth->next(), R"({"t":"busy"})");
    EXPECT_TRUE(ninth->wait_closed());

    // One leaves, and there is room again.
    viewers[3]->close();
    EXPECT_EQ(json::parse(h->next().value_or("{}")).value("t", ""), "gone");
    std::string sid;
    EXPECT_TRUE(viewer("444444444", *h, sid));
}

TEST_F(SignalService, HostileInputLeavesOtherClientsServed)
{
    auto h = host("777777777");
    ASSERT_TRUE(h);
    std::string good_sid;
    auto good = viewer("777777777", *h, good_sid);
    ASSERT_TRUE(good);

    const std::string deep = "{\"t\":\"offer\",\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    const std::vector<std::string> hostile = {
        "not json", "[]", "5", "{}", R"({"t":5})", R"({"t":["ping"]})", R"({"t":"hello"})",
        R"({"t":"hi","servers":[{"urls":"turn:evil.example.org","username":"x","credential":"y"}]})",
        R"({"t":"ok"})", deep, "{\"t\":\"offer\",\"sdp\":\"\x01\"}",
    };

    // On the host's socket each is answered "bad" and the host stays registered.
    for (const auto& m : hostile) {
        h->send(m);
        EXPECT_EQ(h->next(), R"({"t":"bad"})") << m.substr(0, 40);
    }
    const std::vector<std::string> host_only = {
        R"({"t":"auth","secret":5})", R"({"t":"auth","secret":"short"})",
        R"({"t":"to","sid":5,"msg":{"t":"bad"}})", R"({"t":"to","sid":"x","msg":"hi"})",
        R"({"t":"lock","minutes":"10"})", R"({"t":"lock","minutes":-1})", R"({"t":"name","name":[]})",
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

TEST(SignalServiceCommandLine, BadOptionsAreRefused)
{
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

    void SetUp() override
    {
        char tmpl[] = "/tmp/gm-signal-tls-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                          " -keyout " + (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() +
                          " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        args.insert(args.end(), {"--cert", (dir / "cert.pem").string(), "--key", (dir / "key.pem").string()});
        // LeakSanitizer (GCC 12) crashes scanning the thread-local storage that the
        // TLS backend's dlopen'ed library leaves on a worker thread, so leaks are
        // checked by the plain-ws tests only.
        const char* asan = std::getenv("ASAN_OPTIONS");
        child_env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
        SignalService::SetUp();
    }

    void TearDown() override
    {
        SignalService::TearDown();
        std::filesystem::remove_all(dir);
    }
};

TEST_F(SecureSignalService, ClientTrustingTheCertificateConnects)
{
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
    EXPECT_FALSE(WsClient::connect(loop, "ws://127.0.0.1:" + std::to_string(service->port()) +
                                             "/v1/share?id=123456789"));
}

// What one stranger can hold, each limit set small.

TEST_F(SignalService, ConnectionsAreCappedPerAddressAndInAllThenFreed)
{
    restart({"--max-connections", "12", "--max-per-address", "5", "--handshake-timeout", "3",
             "--auth-timeout", "1"});
    // Bare TCP connections that never send a byte: five fill one address's share...
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 5; i++)
        idle.push_back(raw("127.0.0.1"));
    auto sixth = raw("127.0.0.1");
    ASSERT_TRUE(sixth);
    EXPECT_TRUE(sixth->wait_closed(1000)) << "over the per-address cap";
    // ...and three addresses fill the service.
    for (int i = 0; i < 5; i++)
        idle.push_back(raw("127.0.0.2"));
    for (int i = 0; i < 2; i++)
        idle.push_back(raw("127.0.0.3"));
    auto thirteenth = raw("127.0.0.4");
    ASSERT_TRUE(thirteenth);
    EXPECT_TRUE(thirteenth->wait_closed(1000)) << "over the cap in all";
    for (auto& c : idle) {
        ASSERT_TRUE(c);
        EXPECT_FALSE(c->wait_closed(0)) << "held until the handshake time-out";
    }
    // The handshake time-out lets every one of them go, and the room is back.
    for (auto& c : idle)
        EXPECT_TRUE(c->wait_closed(8000));
    auto h = host("123456789");
    ASSERT_TRUE(h);

    // A host socket that opens and never authenticates is closed; the registered one stays.
    auto silent = raw();
    ASSERT_TRUE(silent);
    ASSERT_TRUE(silent->upgrade("/v1/share?id=222222222"));
    EXPECT_TRUE(silent->wait_closed(5000));
    expect_alive(*h);
}

// Runs out of descriptors on purpose: accepting pauses, and resumes once they are free.
TEST(SignalServiceDescriptors, AcceptingResumesAfterRunningOut)
{
    ServiceProcess service({"--max-connections", "500", "--max-per-address", "500", "--handshake-timeout", "60"},
                           {}, {"/usr/bin/prlimit", "--nofile=48:48", "--"});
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
    }
    // All let go: the service accepts again.
    std::string url = "ws://127.0.0.1:" + std::to_string(service.port()) + "/v1/share?id=123456789";
    auto h = WsClient::connect(loop, url);
    ASSERT_TRUE(h) << "the service no longer accepts";
    h->send(auth(kSecretA));
    EXPECT_EQ(h->next(), R"({"t":"ok"})");
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(SignalService, ClaimsAreBoundedPerAddressAndNeverTakenFromTheirHost)
{
    restart({"--claims-per-address", "3", "--claims-max", "5"});
    // Three IDs from one address; its fourth is refused and its socket closed.
    for (const char* id : {"100000001", "100000002", "100000003"})
        EXPECT_EQ(claim(id, kSecretA, "127.0.0.1"), R"({"t":"ok"})") << id;
    std::unique_ptr<WsClient> refused;
    EXPECT_EQ(claim("100000004", kSecretA, "127.0.0.1", &refused), R"({"t":"bad"})");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->wait_closed());
    // Two more from another address fill the service; a third address finds no room.
    for (const char* id : {"200000001", "200000002"})
        EXPECT_EQ(claim(id, kSecretB, "127.0.0.2"), R"({"t":"ok"})") << id;
    EXPECT_EQ(claim("300000001", kSecretB, "127.0.0.3"), R"({"t":"bad"})");
    // Full as it is, nothing is evicted: every owner, now offline, gets its ID back,
    // from any address, and a stranger gets "taken".
    for (const char* id : {"100000001", "100000002", "100000003"}) {
        EXPECT_EQ(claim(id, kSecretB, "127.0.0.3"), R"({"t":"taken"})") << id;
        EXPECT_EQ(claim(id, kSecretA, "127.0.0.4"), R"({"t":"ok"})") << id;
    }
}

TEST_F(SignalService, ClaimsFromOneAddressAreRateLimited)
{
    restart({"--claims-per-minute", "2"});
    EXPECT_EQ(claim("100000001", kSecretA, "127.0.0.1"), R"({"t":"ok"})");
    EXPECT_EQ(claim("100000002", kSecretA, "127.0.0.1"), R"({"t":"ok"})");
    EXPECT_EQ(claim("100000003", kSecretA, "127.0.0.1"), R"({"t":"bad"})");
    EXPECT_EQ(claim("100000003", kSecretA, "127.0.0.2"), R"({"t":"ok"})") << "another address";
    EXPECT_EQ(claim("100000001", kSecretA, "127.0.0.1"), R"({"t":"ok"})") << "an owner returning";
}

TEST_F(SignalService, ClaimsSurviveARestartAndACrash)
{
    char tmpl[] = "/tmp/gm-signal-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path dir = tmpl;
    std::string state = (dir / "claims").string();
    restart({"--state", state});
    EXPECT_EQ(claim("123456789", kSecretA, "127.0.0.1"), R"({"t":"ok"})");
    auto h = host("123456789");
    ASSERT_TRUE(h);
    h->send(R"({"minutes":10,"t":"lock"})");
    expect_alive(*h);
    h.reset();
    restart({"--state", state});  // a clean stop writes the file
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
    {
        std::ofstream(state) << "something else\n";
    }
    ServiceProcess refused({"--state", state});
    EXPECT_FALSE(refused.running());
    service = std::make_unique<ServiceProcess>(args);  // for TearDown
    std::filesystem::remove_all(dir);
}

// Peak resident memory of a process, in KiB.
long peak_rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

TEST_F(SignalService, AHostThatDoesNotReadIsClosedNotBuffered)
{
    restart({"--send-queue-max", "256", "--receive-rate", "1000000"});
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
    std::printf("relayed %d messages of 100 KiB before the close; peak memory %ld -> %ld KiB\n", sent,
                before, after);
    EXPECT_LT(sent, 400);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(after - before, 32 * 1024);
#endif
    auto probe = open("/v1/view?id=123456789");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->next(), R"({"t":"offline"})");
}

TEST_F(SignalService, SilentViewersAndDeadSocketsLoseTheirSlots)
{
    restart({"--offer-timeout", "1", "--ping-interval", "1", "--pong-timeout", "3"});
    auto h = host("123456789");
    ASSERT_TRUE(h);
    // Eight viewers that never make an offer take every slot, for a second only.
    std::vector<std::unique_ptr<WsClient>> silent;
    std::vector<std::string> sids(8);
    for (auto& sid : sids) {
        silent.push_back(viewer("123456789", *h, sid));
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
    for (int i = 0; i < 8; i++)
        gone += json::parse(h->next().value_or("{}")).value("t", "") == "gone";
    EXPECT_EQ(gone, 8);

    // A viewer that makes its offer keeps its slot past both time-outs, answering pings.
    std::string sid;
    auto v = viewer("123456789", *h, sid);
    ASSERT_TRUE(v);
    v->send(R"({"t":"offer","v":1,"sdp":"v=0","pa":"04"})");
    EXPECT_EQ(json::parse(h->next().value_or("{}")).value("t", ""), "from");
    EXPECT_FALSE(v->wait_closed(4500));

    // One that made its offer and then stops answering pings is closed; so is a host.
    auto dead = raw();
    ASSERT_TRUE(dead);
    dead->answer_pings = false;
    ASSERT_TRUE(dead->upgrade("/v1/view?id=123456789"));
    auto hi = json::parse(h->next().value_or("{}"));
    std::string dead_sid = hi.value("sid", "");
    EXPECT_EQ(json::parse(dead->next().value_or("{}")).value("t", ""), "ice");
    dead->send_text(R"({"t":"offer","v":1,"sdp":"v=0","pa":"04"})");
    EXPECT_EQ(json::parse(h->next().value_or("{}")).value("t", ""), "from");
    EXPECT_TRUE(dead->wait_closed(8000));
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

TEST_F(SignalService, ViewersComingTooOftenForOneIdAreToldToSlowDown)
{
    restart({"--viewer-attempts", "3"});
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

TEST_F(SignalService, AClientThatSendsTooMuchIsClosed)
{
    restart({"--receive-rate", "16"});  // 64 KiB at once, 16 KiB more each second
    auto h = host("123456789");
    ASSERT_TRUE(h);
    std::string sid;
    auto v = viewer("123456789", *h, sid);
    ASSERT_TRUE(v);
    const std::string cand = R"({"t":"cand","c":")" + std::string(20 * 1024, 'x') + R"("})";
    for (int i = 0; i < 3; i++)
        v->send(cand);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(json::parse(h->next().value_or("{}")).value("t", ""), "from") << i;
    for (int i = 0; i < 3; i++)
        v->send(cand);
    EXPECT_TRUE(v->wait_closed());
    EXPECT_EQ(h->next(), R"({"sid":)" + json(sid).dump() + R"(,"t":"gone"})");
    expect_alive(*h);
}

// The mDNS object on real sockets. This process runs in a namespace with two links,
// to b (10.47.0.0/24) and to c (10.48.0.0/24); listeners and askers are opened inside b
// and c, so every byte checked here crossed a veth. net_test.sh sets the namespaces up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/adapters.h"
#include "common/clock.h"
#include "support/fake_clock.h"
#include "common/messages.h"
#include "common/msg_queue.h"
#include "discovery/mdns_internal.h"
#include "tests/discovery/ipv4.h"
#include "lan/share.h"

namespace {

// Passes driven on the fake clock wait this long at most for a datagram.
constexpr int kPassMs = 200;

// Runs fn with this thread inside the namespace at path (sockets made there stay there).
void in_ns(const char* path, const std::function<void()>& fn) {
    const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(self, 0);
    ASSERT_GE(other, 0) << path;
    ASSERT_EQ(setns(other, CLONE_NEWNET), 0);
    fn();
    EXPECT_EQ(setns(self, CLONE_NEWNET), 0);
    close(self);
    close(other);
}
const char* ns_b() { return std::getenv("GM_NETNS_B"); }
const char* ns_c() { return std::getenv("GM_NETNS_C"); }

using gm_test::ipv4;
std::string text_of(in_addr a) {
    char b[16];
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

struct datagram {
    std::vector<uint8_t> bytes;
    sockaddr_in from;
    std::string to;  // destination address: the group or the listener's own
};

// A UDP socket in another namespace: on 5353 and in the group (a listener), or on a
// port of its own (a plain DNS resolver).
class peer_socket {
public:
    peer_socket(const char* ns, bool on_5353) {
        in_ns(ns, [&] {
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
            sockaddr_in any = ipv4("0.0.0.0", on_5353 ? 5353 : 0);
            EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
            ip_mreqn m{};
            inet_pton(AF_INET, GM_MDNS_GROUP, &m.imr_multiaddr);
            m.imr_ifindex = static_cast<int>(if_nametoindex("veth0"));
            setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
            if (on_5353) {
                EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
            }
        });
    }
    ~peer_socket() { close(fd_); }
    peer_socket(const peer_socket&) = delete;
    peer_socket& operator=(const peer_socket&) = delete;

    void ask(const std::vector<uint8_t>& q) {
        sockaddr_in g = ipv4(GM_MDNS_GROUP, 5353);
        ASSERT_EQ(sendto(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&g), sizeof g),
                  static_cast<ssize_t>(q.size()));
    }
    // Everything that arrives within ms of quiet.
    std::vector<datagram> drain(int ms) {
        std::vector<datagram> out;
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            datagram d;
            d.bytes.resize(GM_DNS_MSG_MAX);
            iovec iov{d.bytes.data(), d.bytes.size()};
            alignas(cmsghdr) char control[128];
            msghdr mh{};
            mh.msg_name = &d.from;
            mh.msg_namelen = sizeof d.from;
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = control;
            mh.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(fd_, &mh, 0);
            if (n <= 0) break;
            d.bytes.resize(static_cast<size_t>(n));
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo pi{};
                    std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
                    d.to = text_of(pi.ipi_addr);
                }
            }
            out.push_back(std::move(d));
        }
        return out;
    }

private:
    int fd_ = -1;
};

struct record {
    int section;
    uint16_t type, rclass;
    uint32_t ttl;
    std::string name;
    std::vector<uint8_t> data;
};
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
std::vector<record> records_of(const std::vector<uint8_t>& m) {
    std::vector<record> out;
    gm_mdns_read_message(
        m.data(), m.size(),
        [](void* arg, const uint8_t* msg, size_t size, const gm_dns_entry* e) {
            char t[GM_DNS_NAME_TEXT_MAX];
            const size_t n = gm_dns_read_name(msg, size, e->name_pos, t);
            static_cast<std::vector<record>*>(arg)->push_back(
                {e->section, e->type, e->rclass, e->ttl, std::string(t, n),
                 std::vector<uint8_t>(msg + e->data_pos, msg + e->data_pos + e->data_len)});
        },
        &out);
    return out;
}
bool is_response(const datagram& d) { return d.bytes.size() >= 12 && u16(d.bytes.data() + 2) == 0x8400; }
bool is_query(const datagram& d) { return d.bytes.size() >= 12 && u16(d.bytes.data() + 2) == 0; }
std::string a_record_of(const std::vector<record>& rs) {
    for (const auto& r : rs)
        if (r.type == GM_DNS_TYPE_A && r.data.size() == 4) {
            in_addr a;
            std::memcpy(&a, r.data.data(), 4);
            return text_of(a);
        }
    return "";
}

std::vector<uint8_t> question(uint16_t id, const char* name, uint16_t type, uint16_t cls) {
    std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::string n = name;
    size_t start = 0;
    while (start < n.size()) {
        size_t dot = n.find('.', start);
        if (dot == std::string::npos) dot = n.size();
        m.push_back(static_cast<uint8_t>(dot - start));
        m.insert(m.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    m.push_back(0);
    m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(cls >> 8),
                       static_cast<uint8_t>(cls)});
    return m;
}

// An object without its thread, passes driven by the test on a clock it sets.
class MdnsNet : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ns_b() || !ns_c()) GTEST_SKIP() << "run through net_test.sh";
        clock_.emplace(1000000);
        m_ = gm_mdns_create(nullptr, nullptr);
        ASSERT_NE(m_, nullptr);
        m_->wait_cap_ms = kPassMs;
    }
    void TearDown() override {
        if (m_) {
            gm_mdns_stop(m_);  // no thread: marks stop, then frees
        }
        clock_.reset();
    }
    void pass_at(uint64_t t) {
        clock_->set(t);
        ASSERT_TRUE(gm_mdns_pass(m_));
    }
    // A pass reads one datagram per socket: passes until everything queued was read, so a
    // question asked from b or c has been handled.
    void settle() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < 50 && queued(); ++i) pass_at(now());
    }
    bool queued() {
        for (int i = 0; i < m_->socket_count; ++i) {
            int n = 0;
            if (ioctl(m_->sockets[i].fd, FIONREAD, &n) == 0 && n > 0) return true;
        }
        return false;
    }
    uint64_t now() const { return clock_->now(); }
    std::optional<gmtest::FakeClock> clock_;
    gm_mdns* m_ = nullptr;
};

TEST_F(MdnsNet, AnnouncementBytesOnEachInterfaceAndTheGoodbye) {
    peer_socket lb(ns_b(), true), lc(ns_c(), true);
    gm_mdns_set_service(m_, "PC - Cam", "Desk Cam", 47800);
    pass_at(now());
    ASSERT_EQ(m_->socket_count, 2);
    for (auto* l : {&lb, &lc}) {
        const std::string want_addr = l == &lb ? "10.47.0.1" : "10.48.0.1";
        const auto got = l->drain(300);
        const datagram* an = nullptr;
        for (const auto& d : got)
            if (is_response(d)) an = an ? an : &d;
        ASSERT_NE(an, nullptr) << want_addr;
        const uint8_t* h = an->bytes.data();
        EXPECT_EQ(u16(h), 0);
        EXPECT_EQ(u16(h + 4), 0);
        EXPECT_EQ(u16(h + 6), 1);
        EXPECT_EQ(u16(h + 8), 0);
        EXPECT_EQ(u16(h + 10), 3);
        EXPECT_EQ(text_of(an->from.sin_addr), want_addr);
        EXPECT_EQ(ntohs(an->from.sin_port), 5353);
        EXPECT_EQ(an->to, GM_MDNS_GROUP);
        const auto rs = records_of(an->bytes);
        ASSERT_EQ(rs.size(), 4u);
        for (const auto& r : rs) EXPECT_EQ(r.ttl, 120u) << r.name;
        EXPECT_EQ(rs[0].type, GM_DNS_TYPE_PTR);
        EXPECT_EQ(a_record_of(rs), want_addr);  // each interface's own address
        EXPECT_EQ(rs[3].type, GM_DNS_TYPE_TXT);
        EXPECT_EQ(std::string(rs[3].data.begin(), rs[3].data.end()),
                  "\x03v=1\x0c"
                  "cam=Desk Cam\x05pin=1");
        char host[96];
        gm_mdns_make_host_name(host, "gmdisc-net");
        EXPECT_EQ(rs[2].name, host);
    }
    // The same service set again: a goodbye, then the announcements start over.
    settle();  // the answer to its own first query is out of the way
    lb.drain(100);
    gm_mdns_set_service(m_, "PC - Cam", "Desk Cam", 47800);
    pass_at(now() + 50);
    std::vector<uint32_t> ttls;
    for (const auto& d : lb.drain(300))
        if (is_response(d)) ttls.push_back(records_of(d.bytes).at(0).ttl);
    EXPECT_EQ(ttls, (std::vector<uint32_t>{0, 120}));
    lc.drain(100);
    gm_mdns_set_service(m_, nullptr, nullptr, 0);
    pass_at(now() + 100);
    for (auto* l : {&lb, &lc}) {
        const auto got = l->drain(300);
        int goodbyes = 0;
        for (const auto& d : got) {
            if (!is_response(d)) continue;
            ++goodbyes;
            const auto rs = records_of(d.bytes);
            ASSERT_EQ(rs.size(), 4u);
            for (const auto& r : rs) EXPECT_EQ(r.ttl, 0u) << r.name;
        }
        EXPECT_EQ(goodbyes, 1);
    }
    // Withdrawn: nothing more is announced.
    pass_at(now() + 1000);
    pass_at(now() + 2000);
    for (const auto& d : lb.drain(300)) EXPECT_FALSE(is_response(d));
}

TEST_F(MdnsNet, QueryAndAnnouncementSchedules) {
    peer_socket lb(ns_b(), true);
    const uint64_t t0 = now();
    std::vector<uint64_t> queries, responses;
    auto visit = [&](uint64_t dt) {
        pass_at(t0 + dt);
        settle();  // its own packets read back, so answers to its own queries are out
        for (const auto& d : lb.drain(150)) {
            if (is_query(d)) queries.push_back(dt);
            if (is_response(d)) responses.push_back(dt);
        }
    };
    for (uint64_t dt : {0, 999, 1000, 2999, 3000, 6999, 7000, 14999, 15000}) visit(dt);
    gm_mdns_set_service(m_, "PC - Cam", "Desk Cam", 47800);
    for (uint64_t dt : {16000, 16999, 17000, 18999, 19000, 29999, 30000, 44999, 45000, 74999, 75000}) visit(dt);
    EXPECT_EQ(queries, (std::vector<uint64_t>{0, 1000, 3000, 7000, 15000, 45000, 75000}));
    // Three announcements, then only the answers to its own queries (which it hears too).
    EXPECT_EQ(responses, (std::vector<uint64_t>{16000, 17000, 19000, 45000, 75000}));
    // The scan at 30 s found the same interfaces: nothing was rebuilt or restarted.
    EXPECT_EQ(m_->socket_count, 2);
}

TEST_F(MdnsNet, AnswersFollowTheQuestionNameTypeAndInterface) {
    gm_mdns_set_service(m_, "PC - Cam", "Desk Cam", 47800);
    pass_at(now());
    pass_at(now() + 100);
    peer_socket rb(ns_b(), false), rc(ns_c(), false);
    char host[96];
    gm_mdns_make_host_name(host, "gmdisc-net");
    struct {
        const char* name;
        uint16_t type;
        uint16_t answer;  // 0: no answer
        size_t records;
    } cases[] = {
        {"_services._dns-sd._udp.local", GM_DNS_TYPE_PTR, GM_DNS_TYPE_PTR, 1},
        {"_glimmora._tcp.local", GM_DNS_TYPE_PTR, GM_DNS_TYPE_PTR, 4},
        {"_GLIMMORA._tcp.local", GM_DNS_TYPE_ANY, GM_DNS_TYPE_PTR, 4},
        {"PC - Cam._glimmora._tcp.local", GM_DNS_TYPE_SRV, GM_DNS_TYPE_SRV, 3},
        {"PC - Cam._glimmora._tcp.local", GM_DNS_TYPE_TXT, GM_DNS_TYPE_SRV, 3},
        {"PC - Cam._glimmora._tcp.local", GM_DNS_TYPE_A, 0, 0},
        {host, GM_DNS_TYPE_A, GM_DNS_TYPE_A, 1},
        {host, GM_DNS_TYPE_AAAA, 0, 0},
        {"other._tcp.local", GM_DNS_TYPE_PTR, 0, 0},
    };
    uint16_t id = 0x4200;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
        // A plain resolver's question (source port not 5353, class 1) gets a unicast answer.
        rb.ask(question(++id, c.name, c.type, 1));
        settle();
        const auto got = rb.drain(200);
        if (!c.answer) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);  // one answer, from the one interface it was asked on
        const auto& d = got[0];
        EXPECT_EQ(d.to, "10.47.0.2");
        EXPECT_EQ(text_of(d.from.sin_addr), "10.47.0.1");
        EXPECT_EQ(u16(d.bytes.data()), id);
        // The question comes back exactly as asked, as a plain resolver checks it.
        const uint8_t* h = d.bytes.data();
        EXPECT_EQ(u16(h + 4), 1);
        const auto q = question(id, c.name, c.type, 1);
        ASSERT_GE(d.bytes.size(), q.size());
        EXPECT_EQ(std::vector<uint8_t>(h + 12, h + q.size()), std::vector<uint8_t>(q.begin() + 12, q.end()));
        // Every record as a plain resolver may keep it: class 1, at most 10 s.
        std::vector<record> rs;
        for (const auto& r : records_of(d.bytes))
            if (r.section > 0) rs.push_back(r);
        ASSERT_EQ(rs.size(), c.records);
        EXPECT_EQ(rs[0].type, c.answer);
        for (const auto& r : rs) {
            EXPECT_EQ(r.rclass, 1);
            EXPECT_LE(r.ttl, 10u);
        }
        if (c.answer != GM_DNS_TYPE_PTR || c.records > 1) {
            EXPECT_EQ(a_record_of(rs), "10.47.0.1");
        }
    }
    // The same question on the other link is answered with that link's address.
    rc.ask(question(7, "_glimmora._tcp.local", GM_DNS_TYPE_PTR, 1));
    settle();
    const auto gc = rc.drain(200);
    ASSERT_EQ(gc.size(), 1u);
    EXPECT_EQ(a_record_of(records_of(gc[0].bytes)), "10.48.0.1");
}

TEST_F(MdnsNet, QuBitAndPort5353ChooseUnicastOrMulticast) {
    gm_mdns_set_service(m_, "PC - Cam", "Desk Cam", 47800);
    pass_at(now());
    pass_at(now() + 100);
    peer_socket lb(ns_b(), true);
    lb.drain(0);
    // From 5353 with class 1: multicast, the single enumeration record and nothing else.
    lb.ask(question(0, "_services._dns-sd._udp.local", GM_DNS_TYPE_PTR, 1));
    settle();
    std::vector<datagram> got;
    for (auto& d : lb.drain(200))
        if (is_response(d)) got.push_back(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].to, GM_MDNS_GROUP);
    auto rs = records_of(got[0].bytes);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].name, GM_MDNS_SERVICES_NAME);
    EXPECT_EQ(u16(got[0].bytes.data() + 10), 0);
    // The same with the unicast-response bit: to the asker, its query id repeated.
    lb.ask(question(0x77, "_services._dns-sd._udp.local", GM_DNS_TYPE_PTR, 0x8001));
    settle();
    got.clear();
    for (auto& d : lb.drain(200))
        if (is_response(d)) got.push_back(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].to, "10.47.0.2");
    EXPECT_EQ(ntohs(got[0].from.sin_port), 5353);
    EXPECT_EQ(u16(got[0].bytes.data()), 0x77);
}

// The interfaces the next scan reports, standing for the system's list.
int g_scan_count = -1;  // -1: the real list
gm_mdns_iface g_scan[GM_MDNS_SOCKETS_MAX];
int scripted_scan(gm_mdns_iface* out, int max) {
    if (g_scan_count < 0) return gm_mdns_scan_system(out, max);
    for (int i = 0; i < g_scan_count && i < max; ++i) out[i] = g_scan[i];
    return g_scan_count;
}

TEST_F(MdnsNet, LostNetworkClosesTheSocketsAndItsReturnStartsAfresh) {
    peer_socket lb(ns_b(), true);
    g_scan_count = -1;
    m_->scan = scripted_scan;
    gm_mdns_set_service(m_, "PC - Cam", "Desk Cam", 47800);
    const uint64_t t0 = now();
    for (uint64_t dt : {0, 1000, 3000, 7000, 15000}) pass_at(t0 + dt);
    ASSERT_EQ(m_->socket_count, 2);
    lb.drain(100);
    g_scan_count = 0;  // unplugged
    pass_at(t0 + 30000);
    EXPECT_EQ(m_->socket_count, 0);
    for (const auto& d : lb.drain(100)) EXPECT_FALSE(is_query(d) || is_response(d));
    pass_at(t0 + 45000);  // a query would be due: nothing goes out without sockets
    EXPECT_TRUE(lb.drain(100).empty());
    // Only the link to b comes back: one socket, three announcements and the fast queries.
    g_scan_count = 1;
    g_scan[0].addr = ipv4("10.47.0.1", 0);
    g_scan[0].ifindex = static_cast<int>(if_nametoindex("veth0"));
    std::vector<uint64_t> queries, responses;
    for (uint64_t dt : {60000, 61000, 63000, 67000}) {
        pass_at(t0 + dt);
        for (const auto& d : lb.drain(150)) {
            if (is_query(d)) queries.push_back(dt);
            if (is_response(d)) responses.push_back(dt);
        }
    }
    EXPECT_EQ(m_->socket_count, 1);
    EXPECT_EQ(queries, (std::vector<uint64_t>{60000, 61000, 63000, 67000}));
    // The three announcements (answers to its own queries come in between).
    for (uint64_t dt : {60000, 61000, 63000})
        EXPECT_NE(std::find(responses.begin(), responses.end(), dt), responses.end()) << dt;
    g_scan_count = -1;
}

TEST_F(MdnsNet, SilentCameraExpiresAfterItsTtlAndTheCallbackFires) {
    static std::atomic<int> changes{0};
    changes = 0;
    gm_mdns_destroy(m_);
    m_ = gm_mdns_create([](void*) { ++changes; }, nullptr);
    m_->wait_cap_ms = kPassMs;
    gm_mdns* other = nullptr;
    in_ns(ns_b(), [&] {
        other = gm_mdns_create(nullptr, nullptr);
        other->wait_cap_ms = kPassMs;
        gm_mdns_set_service(other, "Quiet", "Cam", 47900);
        pass_at(now());                    // a's first pass: sockets, first query
        ASSERT_TRUE(gm_mdns_pass(other));  // b's sockets open in b; one announcement
    });
    const uint64_t heard = now();
    for (int i = 0; i < 5; ++i) pass_at(heard);
    gm_mdns_peer out[GM_PEER_TABLE_MAX];
    ASSERT_EQ(gm_mdns_list(m_, out, GM_PEER_TABLE_MAX), 1);
    EXPECT_STREQ(out[0].addr, "10.47.0.2");
    EXPECT_EQ(changes.load(), 1);
    // b goes silent: no goodbye (its object is freed without a last pass).
    gm_mdns_destroy(other);
    pass_at(heard + 119999);
    EXPECT_EQ(gm_mdns_list(m_, out, GM_PEER_TABLE_MAX), 1);
    pass_at(heard + 120000);
    EXPECT_EQ(gm_mdns_list(m_, out, GM_PEER_TABLE_MAX), 0);
    EXPECT_EQ(changes.load(), 2);
}

// Nothing due: a pass sleeps until its next timer, not in 200 ms slices, and a new
// service wakes it at once.
TEST_F(MdnsNet, IdlePassSleepsUntilItsNextTimerAndANewServiceWakesIt) {
    pass_at(now());  // sockets, the first query
    ASSERT_GT(m_->socket_count, 0);
    settle();
    m_->wait_cap_ms = GM_MDNS_SCAN_MS;
    std::atomic<bool> done{false};
    std::thread pass([&] {
        gm_mdns_pass(m_);
        done = true;
    });
    // The next query is 1000 ms away on the fake clock, which stands still: only the
    // real wait could end the pass, and it is the time to the next timer.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(done.load());
    const auto woke = std::chrono::steady_clock::now();
    gm_mdns_set_service(m_, "PC - Cam", "Desk Cam", 47800);
    while (!done && std::chrono::steady_clock::now() - woke < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(done.load());
    EXPECT_LT(std::chrono::steady_clock::now() - woke, std::chrono::milliseconds(300));
    pass.join();
}

// Two objects with their threads on the real clock: the sharing controller in a, and
// another copy's object in b.
TEST(MdnsPair, ControllerAnnouncesAndListsTheOtherCopy) {
    if (!ns_b()) GTEST_SKIP() << "run through net_test.sh";
    gm_msgq* q = gm_msgq_create();
    ASSERT_EQ(gm_share_init(q), 1);
    gm_mdns* other = nullptr;
    in_ns(ns_b(), [&] { other = gm_mdns_start(nullptr, nullptr); });  // its thread lives in b
    ASSERT_NE(other, nullptr);
    gm_mdns_set_service(other, "Other - Cam", "Cam B", 47900);

    auto wait_for = [](const std::function<bool()>& cond, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return cond();
    };
    auto peers_changed = [&] {
        gm_msg msg;
        bool seen = false;
        while (gm_msgq_take(q, &msg))
            if (msg.id == GM_WM_PEERS_CHANGED) seen = true;
        return seen;
    };
    gm_mdns_peer found[GM_PEER_TABLE_MAX];
    ASSERT_TRUE(wait_for([&] { return gm_share_list_peers(found, GM_PEER_TABLE_MAX) == 1; }, 5000));
    EXPECT_STREQ(found[0].name, "Other - Cam");
    EXPECT_STREQ(found[0].addr, "10.47.0.2");
    EXPECT_EQ(found[0].port, 47900);
    EXPECT_TRUE(peers_changed());
    // The window's camera list gets the same through its glue.
    gm_ui_peer ui[GM_UI_PEERS_MAX];
    ASSERT_EQ(gm_program_remote()->list_peers(ui, GM_UI_PEERS_MAX), 1);
    EXPECT_STREQ(ui[0].key, "net:Other - Cam");
    EXPECT_STREQ(ui[0].addr, "10.47.0.2");
    EXPECT_EQ(ui[0].port, 47900);

    // Sharing starts: the other copy finds this one at its HTTP port; its own share is
    // heard here too but never listed.
    ASSERT_EQ(gm_share_start("Desk Cam", "123456"), 1);
    const int port = gm_share_port();
    ASSERT_GT(port, 0);
    char computer[64] = "";
    gethostname(computer, sizeof computer - 1);
    const std::string mine = std::string(computer) + " - Desk Cam";
    ASSERT_TRUE(wait_for(
        [&] {
            const int n = gm_mdns_list(other, found, GM_PEER_TABLE_MAX);
            return n == 1 && mine == found[0].name && found[0].port == port &&
                   std::strcmp(found[0].addr, "10.47.0.1") == 0;
        },
        5000));
    EXPECT_EQ(gm_share_list_peers(found, GM_PEER_TABLE_MAX), 1);

    // Sharing stops: the goodbye takes it off the other copy's list at once.
    gm_share_stop();
    EXPECT_TRUE(wait_for([&] { return gm_mdns_list(other, found, GM_PEER_TABLE_MAX) == 0; }, 2000));

    // The other copy stops: its goodbye empties this list and the window hears of it.
    peers_changed();
    gm_mdns_stop(other);
    EXPECT_TRUE(wait_for([&] { return gm_share_list_peers(found, GM_PEER_TABLE_MAX) == 0; }, 2000));
    EXPECT_TRUE(wait_for(peers_changed, 2000));
    gm_share_shutdown();
    EXPECT_EQ(gm_share_list_peers(found, GM_PEER_TABLE_MAX), 0);
    gm_msgq_close(q);
    gm_msgq_destroy(q);
}

}  // namespace

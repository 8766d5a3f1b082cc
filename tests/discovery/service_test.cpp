// The record handler, the names of the local share and the object's own helpers,
// without sockets: messages another copy would send are fed straight in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "discovery/mdns_internal.h"
#include "tests/discovery/ipv4.h"

namespace {

using gm_test::ipv4;

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.emplace(1000000);
        m_ = gm_mdns_create(nullptr, nullptr);
        ASSERT_NE(m_, nullptr);
    }
    void TearDown() override {
        gm_mdns_destroy(m_);
        clock_.reset();
    }

    // Builds the announcement (or goodbye) that another copy with this service would send.
    std::vector<uint8_t> announcement(const char* instance, const char* camera, int port, const char* host_label,
                                      const char* addr, bool goodbye = false) {
        gm_mdns* other = gm_mdns_create(nullptr, nullptr);
        gm_mdns_make_host_name(other->host_name, host_label);
        std::snprintf(other->applied.camera, sizeof other->applied.camera, "%s", camera);
        other->applied.port = port;
        std::snprintf(other->instance_name, sizeof other->instance_name, "%s.%s", instance, GM_MDNS_SERVICE);
        gm_mdns_record recs[6];
        gm_mdns_service_records(other, ipv4(addr, 0), recs);
        std::vector<uint8_t> msg(GM_DNS_MSG_MAX);
        const size_t n =
            gm_mdns_build_multicast(msg.data(), &recs[0], &recs[1], 5, goodbye ? 1 : 0x8001, goodbye ? 0 : 60);
        msg.resize(n);
        gm_mdns_destroy(other);
        return msg;
    }
    // One record of any type, written with the codec, in a response of its own.
    std::vector<uint8_t> one(const gm_mdns_record& r) {
        std::vector<uint8_t> msg(GM_DNS_MSG_MAX);
        const size_t n = gm_mdns_build_multicast(msg.data(), &r, nullptr, 0, 1, 120);
        msg.resize(n);
        return msg;
    }
    void feed(const std::vector<uint8_t>& msg, const char* from = "10.0.0.5") {
        ASSERT_FALSE(msg.empty());
        const sockaddr_in s = ipv4(from, 5353);
        gm_mdns_handle_message(m_, -1, &s, msg.data(), msg.size());
    }
    std::vector<gm_mdns_peer> listed() {
        gm_mdns_peer out[GM_PEER_TABLE_MAX];
        const int n = gm_mdns_list(m_, out, GM_PEER_TABLE_MAX);
        return std::vector<gm_mdns_peer>(out, out + n);
    }
    std::optional<gmtest::FakeClock> clock_;
    gm_mdns* m_ = nullptr;
};

TEST_F(Service, OneAnnouncementListsTheCamera) {
    feed(announcement("PC - Cam", "Desk Cam", 47800, "pc", "10.0.0.9"));
    const auto l = listed();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_STREQ(l[0].name, "PC - Cam");
    EXPECT_STREQ(l[0].key, "net:PC - Cam");
    EXPECT_STREQ(l[0].host, "gm-pc.local.");
    EXPECT_STREQ(l[0].addr, "10.0.0.9");  // the A record replaces the sender's address
    EXPECT_EQ(l[0].port, 47800);
    EXPECT_EQ(l[0].pin_required, 1);
    EXPECT_EQ(l[0].expires, static_cast<int64_t>(clock_->now()) + 120000);
}

TEST_F(Service, GoodbyesAndTtlZero) {
    feed(announcement("PC - Cam", "Desk Cam", 47800, "pc", "10.0.0.9"));
    feed(announcement("PC - Cam", "Desk Cam", 47800, "pc", "10.0.0.9", true));
    // A goodbye takes the entry out of the table at once, without waiting for an expiry pass.
    EXPECT_EQ(m_->peers.count, 0);

    // An SRV record with TTL 0 removes the entry too; an A record with TTL 0 does nothing.
    feed(announcement("PC - Cam", "Desk Cam", 47800, "pc", "10.0.0.9"));
    gm_mdns_record a{};
    a.name = "gm-pc.local.";
    a.name_len = std::strlen(a.name);
    a.type = GM_DNS_TYPE_A;
    a.addr = ipv4("10.0.0.77", 0);
    a.rclass = 1;
    a.ttl = 0;
    std::vector<uint8_t> msg(GM_DNS_MSG_MAX);
    msg.resize(gm_mdns_build_multicast(msg.data(), &a, nullptr, 0, 1, 120));
    // The writer turns TTL 0 into the message TTL; patch the record's TTL to 0 by hand.
    ASSERT_GT(msg.size(), 20u);
    // The message ends with the A record's 4 address bytes, preceded by a 2-byte length and the
    // 4-byte TTL, so the TTL starts 10 bytes before the end.
    std::memset(&msg[msg.size() - 4 - 2 - 4], 0, 4);
    feed(msg);
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_STREQ(listed()[0].addr, "10.0.0.9");

    gm_mdns_record s{};
    s.name = "PC - Cam._glimmora._tcp.local.";
    s.name_len = std::strlen(s.name);
    s.type = GM_DNS_TYPE_SRV;
    s.target = "gm-pc.local.";
    s.target_len = std::strlen(s.target);
    s.port = 47800;
    s.rclass = 1;
    s.ttl = 120;
    msg.assign(GM_DNS_MSG_MAX, 0);
    // The record says 120, but a message TTL of 0 overrides it, so the SRV goes out with TTL 0.
    msg.resize(gm_mdns_build_multicast(msg.data(), &s, nullptr, 0, 1, 0));
    feed(msg);
    EXPECT_EQ(m_->peers.count, 0);
}

TEST_F(Service, ShortSrvDataUnlistsAndTxtItemsAreBounded) {
    feed(announcement("PC - Cam", "Desk Cam", 47800, "pc", "10.0.0.9"));
    // An SRV record of 7 data bytes: empty host, port 0.
    std::vector<uint8_t> msg = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    const char* owner = "\x08PC - Cam\x09_glimmora\x04_tcp\x05local";
    // The extra byte copied is the string's terminating zero, which serves as the root label that
    // ends a DNS name.
    msg.insert(msg.end(), owner, owner + std::strlen(owner) + 1);
    // Type 33 is SRV, class 1, TTL 120, data length 7. The data holds port 80 and a bare root
    // name, yet the handler must treat it as too short and store port 0. The entry stays in the
    // table, only unresolved, hence the look at peers[0] below.
    msg.insert(msg.end(), {0, 33, 0, 1, 0, 0, 0, 120, 0, 7, 0, 0, 0, 0, 0, 80, 0});
    feed(msg);
    EXPECT_TRUE(listed().empty());
    EXPECT_STREQ(m_->peers.peers[0].host, "");
    EXPECT_EQ(m_->peers.peers[0].port, 0);

    // pin=0 counts; a value of 16 bytes or more is passed over.
    feed(announcement("Other", "x", 47801, "other", "10.0.0.8"));
    gm_mdns_record t{};
    t.name = "Other._glimmora._tcp.local.";
    t.name_len = std::strlen(t.name);
    t.type = GM_DNS_TYPE_TXT;
    t.key = "pin";
    t.key_len = 3;
    t.value = "0";
    t.value_len = 1;
    t.rclass = 1;
    t.ttl = 120;
    gm_mdns_record ptr{};
    ptr.name = GM_MDNS_SERVICE;
    ptr.name_len = std::strlen(ptr.name);
    ptr.type = GM_DNS_TYPE_PTR;
    ptr.target = t.name;
    ptr.target_len = t.name_len;
    ptr.rclass = 1;
    ptr.ttl = 120;
    msg.assign(GM_DNS_MSG_MAX, 0);
    // The PTR is the answer and the TXT an additional record. Only "Other" is listed, since "PC -
    // Cam" lost its host and port above.
    msg.resize(gm_mdns_build_multicast(msg.data(), &ptr, &t, 1, 1, 120));
    feed(msg);
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0].pin_required, 0);
    // The value starts with "1", so if it were shortened and used, the PIN would be required
    // again. The 0 from before must remain.
    t.value = "1000000000000000";
    t.value_len = 16;
    msg.assign(GM_DNS_MSG_MAX, 0);
    msg.resize(gm_mdns_build_multicast(msg.data(), &ptr, &t, 1, 1, 120));
    feed(msg);
    EXPECT_EQ(listed()[0].pin_required, 0);
}

TEST_F(Service, InstanceLabels) {
    char out[64];
    struct {
        std::string name;
        int want;
    } cases[] = {
        {std::string(63, 'x') + "._glimmora._tcp.local.", 1},
        {std::string(64, 'x') + "._glimmora._tcp.local.", 0},
        {"a.b._GLIMMORA._TCP.local.", 1},  // dots inside the label, case of the type ignored
        {"._glimmora._tcp.local.", 0},
        {"_glimmora._tcp.local.", 0},
        {"x_glimmora._tcp.local.", 0},
        {"x._other._tcp.local.", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(gm_mdns_instance_label(c.name.data(), c.name.size(), out), c.want) << c.name;
    ASSERT_EQ(gm_mdns_instance_label("a.b._GLIMMORA._TCP.local.", 25, out), 1);
    EXPECT_STREQ(out, "a.b");

    // A PTR record whose owner differs from the type only in letter case is taken.
    gm_mdns_record ptr{};
    ptr.name = "_Glimmora._TCP.Local.";
    ptr.name_len = std::strlen(ptr.name);
    ptr.type = GM_DNS_TYPE_PTR;
    ptr.target = "Cased._glimmora._tcp.local.";
    ptr.target_len = std::strlen(ptr.target);
    ptr.rclass = 1;
    ptr.ttl = 120;
    feed(one(ptr));
    EXPECT_EQ(m_->peers.count, 1);
}

TEST_F(Service, OwnShareIsHeardButNeverListed) {
    gm_mdns_set_service(m_, "PC - Cam", "Desk Cam", 47800);
    feed(announcement("PC - Cam", "Desk Cam", 47800, "pc", "10.0.0.9"));
    // Same host, port and address as the own share, but another instance name. It must still be
    // listed, so the own share is told apart by its name.
    feed(announcement("Next", "Desk Cam", 47800, "pc", "10.0.0.9"));
    EXPECT_EQ(m_->peers.count, 2);
    const auto l = listed();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_STREQ(l[0].name, "Next");
    gm_mdns_peer out[1];
    // Room for no entries and a null object both give an empty list.
    EXPECT_EQ(gm_mdns_list(m_, out, 0), 0);
    EXPECT_EQ(gm_mdns_list(nullptr, out, 1), 0);
}

TEST_F(Service, CameraNameIsCutSoTheAnnouncementAlwaysFits) {
    std::string cam(300, 'c');
    cam[250] = '\xC3';  // a 2-byte letter across the 251-byte limit
    cam[251] = '\xA9';
    gm_mdns_set_service(m_, "PC - Cam", cam.c_str(), 47800);
    // set_service leaves its shortened copy in requested, while the records are built from
    // applied, so the test carries it over itself.
    std::snprintf(m_->applied.camera, sizeof m_->applied.camera, "%s", m_->requested.camera);
    std::snprintf(m_->instance_name, sizeof m_->instance_name, "%s.%s", "PC - Cam", GM_MDNS_SERVICE);
    m_->applied.port = 47800;
    gm_mdns_record recs[6];
    gm_mdns_service_records(m_, ipv4("10.0.0.1", 0), recs);
    // Keeping 251 bytes would end on index 250, the first half of the letter, so the cut falls one
    // byte earlier.
    EXPECT_EQ(recs[4].value_len, 250u);
    uint8_t msg[GM_DNS_MSG_MAX];
    EXPECT_GT(gm_mdns_build_multicast(msg, &recs[0], &recs[1], 5, 0x8001, 60), 0u);
}

TEST_F(Service, QuestionsWithoutASocketOrServiceAreIgnored) {
    // A question for the service type, with the service applied but not on any socket.
    std::vector<uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const char* name = "\x09_glimmora\x04_tcp\x05local";
    q.insert(q.end(), name, name + std::strlen(name) + 1);
    // Type 12 is PTR and class 1 is IN. With the question count of 1 in the header, this asks who
    // offers the service.
    q.insert(q.end(), {0, 12, 0, 1});
    feed(q);  // sock -1: nothing to answer on, and nothing breaks
    EXPECT_EQ(m_->peers.count, 0);
}

TEST(MdnsHostName, LabelFromTheComputerName) {
    struct {
        const char* computer;
        const char* want;
    } cases[] = {
        {"My-PC.corp", "gm-my-pc.local."},
        {"__!!", "gm-webcam.local."},
        {"", "gm-webcam.local."},
        {"K\xC3\xBC"
         "che_2",
         "gm-kche2.local."},
    };
    char out[96];
    for (const auto& c : cases) {
        gm_mdns_make_host_name(out, c.computer);
        EXPECT_STREQ(out, c.want) << c.computer;
    }
    const std::string seventy(70, 'a');
    gm_mdns_make_host_name(out, seventy.c_str());
    EXPECT_EQ(std::string(out), "gm-" + std::string(60, 'a') + ".local.");
}

TEST(MdnsListHash, MovesWithListedCamerasOnly) {
    gm_peer_table t;
    gm_peer_table_init(&t);
    EXPECT_EQ(gm_mdns_list_hash(&t), GM_MDNS_HASH_START);
    gm_peer_table_on_ptr(&t, "cam", 120, 0);
    gm_peer_table_on_srv(&t, "cam", "h.local.", 47800, nullptr);
    EXPECT_EQ(gm_mdns_list_hash(&t), GM_MDNS_HASH_START);  // unresolved
    gm_peer_table_on_a(&t, "h.local.", "10.0.0.1", nullptr);
    const uint64_t resolved = gm_mdns_list_hash(&t);
    EXPECT_NE(resolved, GM_MDNS_HASH_START);
    gm_peer_table_on_ptr(&t, "cam", 120, 50000);  // expiry only
    EXPECT_EQ(gm_mdns_list_hash(&t), resolved);
    gm_peer_table_on_txt(&t, "cam", "pin", "0");
    const uint64_t no_pin = gm_mdns_list_hash(&t);
    EXPECT_NE(no_pin, resolved);
    gm_peer_table_on_srv(&t, "cam", "h.local.", 47801, nullptr);
    EXPECT_NE(gm_mdns_list_hash(&t), no_pin);
}

TEST(MdnsInterfaces, PickedFromTheSystemList) {
    // Five entries over lo and a made-up name: only the names' indexes are looked up, so
    // the test uses "lo" for every usable entry.
    auto entry = [](const char* name, const char* addr, unsigned flags, int family = AF_INET) {
        auto* a = new ifaddrs{};
        a->ifa_name = const_cast<char*>(name);
        a->ifa_flags = flags;
        auto* sa = new sockaddr_in(ipv4(addr, 0));
        sa->sin_family = static_cast<sa_family_t>(family);
        a->ifa_addr = reinterpret_cast<sockaddr*>(sa);
        return a;
    };
    const unsigned ok = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    std::vector<ifaddrs*> list = {
        entry("lo", "10.0.0.1", ok),
        entry("lo", "10.0.0.2", ok | IFF_LOOPBACK),
        entry("lo", "10.0.0.3", IFF_UP | IFF_RUNNING),
        entry("lo", "10.0.0.4", ok | IFF_POINTOPOINT),
        entry("lo", "10.0.0.5", IFF_UP | IFF_MULTICAST),
        entry("lo", "10.0.0.6", ok, AF_INET6),
        entry("lo", "10.0.0.1", ok),
        entry("lo", "10.0.0.7", ok),
        entry("nosuchif0", "10.0.0.8", ok),
    };
    for (size_t i = 0; i + 1 < list.size(); ++i) list[i]->ifa_next = list[i + 1];
    sockaddr_in mask = ipv4("255.255.0.0", 0);
    list[0]->ifa_netmask = reinterpret_cast<sockaddr*>(&mask);
    gm_mdns_iface out[8];
    // Every usable entry is on lo: one interface, one socket, its first address. A
    // second address would only answer every question twice.
    const int n = gm_mdns_pick_interfaces(list[0], out, 8);
    ASSERT_EQ(n, 1);
    char a[16], b[16];
    inet_ntop(AF_INET, &out[0].addr.sin_addr, a, sizeof a);
    inet_ntop(AF_INET, &out[0].mask, b, sizeof b);
    EXPECT_STREQ(a, "10.0.0.1");
    EXPECT_STREQ(b, "255.255.0.0");
    EXPECT_EQ(out[0].ifindex, static_cast<int>(if_nametoindex("lo")));
    // The first usable address gone (both of its entries), the next one stands for lo.
    list[0]->ifa_flags = 0;
    list[6]->ifa_flags = 0;
    ASSERT_EQ(gm_mdns_pick_interfaces(list[0], out, 8), 1);
    inet_ntop(AF_INET, &out[0].addr.sin_addr, a, sizeof a);
    EXPECT_STREQ(a, "10.0.0.7");
    list[0]->ifa_netmask = nullptr;
    for (ifaddrs* e : list) {
        delete reinterpret_cast<sockaddr_in*>(e->ifa_addr);
        delete e;
    }
}

}  // namespace

// The LAN camera table: order, renewal, resolution and removal.
#include "discovery/peers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class PeerTable : public ::testing::Test {
protected:
    void SetUp() override { gm_peer_table_init(&t_); }
    const gm_mdns_peer* find(const char* name) {
        for (int i = 0; i < t_.count; ++i)
            if (std::strcmp(t_.peers[i].name, name) == 0) return &t_.peers[i];
        return nullptr;
    }
    gm_peer_table t_;
};

// Order is by byte value, so capitals come before small letters: 'Z' is 0x5A and 'a' is 0x61,
// which puts "Zed" ahead of "alpha".
TEST_F(PeerTable, NamesSortBytewiseAndKeysFollowTheName) {
    for (const char* n : {"beta", "Zed", "alpha", "Alpha"}) gm_peer_table_on_ptr(&t_, n, 120, 1000);
    ASSERT_EQ(t_.count, 4);
    EXPECT_STREQ(t_.peers[0].name, "Alpha");
    EXPECT_STREQ(t_.peers[1].name, "Zed");
    EXPECT_STREQ(t_.peers[2].name, "alpha");
    EXPECT_STREQ(t_.peers[3].name, "beta");
    for (int i = 0; i < t_.count; ++i) {
        EXPECT_EQ(std::string(t_.peers[i].key), std::string("net:") + t_.peers[i].name);
        // With no TXT record heard yet, a camera counts as needing a PIN.
        EXPECT_EQ(t_.peers[i].pin_required, 1);
        EXPECT_EQ(gm_peer_table_find_key(&t_, t_.peers[i].key), &t_.peers[i]);
    }
    EXPECT_EQ(gm_peer_table_find_key(&t_, "net:ALPHA"), nullptr);
    EXPECT_EQ(gm_is_net_key("net:x"), 1);
    EXPECT_EQ(gm_is_net_key("id:123"), 0);
    EXPECT_EQ(gm_is_net_key(nullptr), 0);
}

TEST_F(PeerTable, PtrRenewsOnlyTheExpiry) {
    gm_peer_table_on_ptr(&t_, "cam", 120, 1000);
    gm_peer_table_on_srv(&t_, "cam", "h.local.", 47800, "10.0.0.5");
    gm_peer_table_on_txt(&t_, "cam", "pin", "0");
    gm_peer_table_on_ptr(&t_, "cam", 120, 5000);
    const gm_mdns_peer* p = find("cam");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->expires, 5000 + 120 * 1000);
    EXPECT_STREQ(p->host, "h.local.");
    EXPECT_STREQ(p->addr, "10.0.0.5");
    EXPECT_EQ(p->port, 47800);
    EXPECT_EQ(p->pin_required, 0);
    // A stranger's huge TTL counts for 75 minutes, like the longest a peer may give.
    gm_peer_table_on_ptr(&t_, "cam", 0xFFFFFFFFu, 0);
    EXPECT_EQ(find("cam")->expires, int64_t{4500} * 1000);
    gm_peer_table_on_ptr(&t_, "cam", 4500, 0);
    EXPECT_EQ(find("cam")->expires, int64_t{4500} * 1000);
}

void resolve(gm_peer_table* t, const char* name, const char* from) {
    gm_peer_table_on_srv(t, name, "h.local.", 47800, from);
}

TEST_F(PeerTable, FullTableKeepsResolvedEntriesAndLetsNewcomersPastTheRest) {
    // Sixteen resolved cameras: a newcomer waits until one expires.
    for (int i = 0; i < 16; ++i) {
        const std::string n = "cam" + std::to_string(10 + i);
        gm_peer_table_on_ptr(&t_, n.c_str(), i == 3 ? 1 : 120, 0);
        resolve(&t_, n.c_str(), "10.0.0.5");
    }
    gm_peer_table_on_ptr(&t_, "late", 120, 0);
    EXPECT_EQ(t_.count, 16);
    EXPECT_EQ(find("late"), nullptr);
    gm_peer_table_on_ptr(&t_, "", 120, 0);
    EXPECT_EQ(gm_peer_table_next_expiry(&t_), 1000);
    EXPECT_EQ(gm_peer_table_expire(&t_, 999), 0);
    // An entry whose expiry came, still waiting for the sweep, makes room at once.
    gm_peer_table_on_ptr(&t_, "late", 120, 1000);
    ASSERT_NE(find("late"), nullptr);
    EXPECT_EQ(find("cam13"), nullptr);
    EXPECT_EQ(t_.count, 16);
    for (int i = 1; i < t_.count; ++i) EXPECT_LT(std::strcmp(t_.peers[i - 1].name, t_.peers[i].name), 0);
}

TEST_F(PeerTable, UnresolvedEntriesNeverKeepANewcomerOutAndLeaveAfterFiveSeconds) {
    // Sixteen PTR-only names that never resolve, with the largest TTL there is.
    for (int i = 0; i < 16; ++i)
        gm_peer_table_on_ptr(&t_, ("fake" + std::to_string(10 + i)).c_str(), 0xFFFFFFFFu, 100 + i);
    // A real camera: its PTR takes the oldest unresolved slot, its SRV resolves it.
    gm_peer_table_on_ptr(&t_, "real", 120, 200);
    resolve(&t_, "real", "10.0.0.9");
    EXPECT_EQ(t_.count, 16);
    EXPECT_EQ(find("fake10"), nullptr);
    ASSERT_NE(find("real"), nullptr);
    EXPECT_EQ(gm_mdns_peer_resolved(find("real")), 1);
    // More strangers push out only strangers.
    for (int i = 0; i < 40; ++i) gm_peer_table_on_ptr(&t_, ("more" + std::to_string(i)).c_str(), 120, 300 + i);
    ASSERT_NE(find("real"), nullptr);
    // Unresolved entries go GM_PEER_RESOLVE_MS after their PTR record; the camera stays.
    EXPECT_EQ(gm_peer_table_next_expiry(&t_), 325 + GM_PEER_RESOLVE_MS);
    EXPECT_EQ(gm_peer_table_expire(&t_, 324 + GM_PEER_RESOLVE_MS), 0);
    EXPECT_EQ(gm_peer_table_expire(&t_, 339 + GM_PEER_RESOLVE_MS), 1);
    EXPECT_EQ(t_.count, 1);
    EXPECT_STREQ(t_.peers[0].name, "real");
    EXPECT_EQ(gm_peer_table_next_expiry(&t_), 200 + 120 * 1000);
}

TEST_F(PeerTable, NamesThatAreNotUtf8AreIgnored) {
    for (const char* n : {"caf\xE9", "\xC3", "\xF0\x9F\x98", "ok\xC0\xAF", "\xED\xA0\x80"})
        gm_peer_table_on_ptr(&t_, n, 120, 0);
    EXPECT_EQ(t_.count, 0);
    gm_peer_table_on_ptr(&t_, "caf\xC3\xA9", 120, 0);
    EXPECT_EQ(t_.count, 1);
}

TEST_F(PeerTable, RecordsBeforeThePtrChangeNothing) {
    gm_peer_table_on_srv(&t_, "cam", "h.local.", 47800, "10.0.0.5");
    gm_peer_table_on_txt(&t_, "cam", "pin", "0");
    gm_peer_table_on_a(&t_, "h.local.", "10.0.0.6", "10.0.0.5");
    EXPECT_EQ(t_.count, 0);
    gm_peer_table_on_ptr(&t_, "cam", 120, 0);
    EXPECT_EQ(gm_mdns_peer_resolved(find("cam")), 0);
}

TEST_F(PeerTable, TheAddressComesFromTheSenderOfTheSrvRecord) {
    gm_peer_table_on_ptr(&t_, "cam", 120, 0);
    gm_peer_table_on_srv(&t_, "cam", "h.local.", 47800, "10.0.0.5");
    gm_peer_table_on_srv(&t_, "cam", "h.local.", 47801, "10.0.0.5");
    EXPECT_STREQ(find("cam")->addr, "10.0.0.5");
    EXPECT_EQ(find("cam")->port, 47801);
    // Its own A record may name another of its addresses.
    gm_peer_table_on_a(&t_, "h.local.", "10.0.0.6", "10.0.0.5");
    EXPECT_STREQ(find("cam")->addr, "10.0.0.6");
    // Another computer answering for the same host name moves nothing.
    gm_peer_table_on_a(&t_, "h.local.", "10.0.0.77", "10.0.0.77");
    EXPECT_STREQ(find("cam")->addr, "10.0.0.6");
    // A new host from the same sender starts again from the sender's address.
    gm_peer_table_on_srv(&t_, "cam", "other.local.", 47801, "10.0.0.5");
    EXPECT_STREQ(find("cam")->addr, "10.0.0.5");
    EXPECT_STREQ(find("cam")->host, "other.local.");
    // The camera announced from another address (it moved): it is there now.
    gm_peer_table_on_srv(&t_, "cam", "other.local.", 47802, "10.0.0.9");
    EXPECT_STREQ(find("cam")->addr, "10.0.0.9");
    EXPECT_EQ(find("cam")->port, 47802);
    EXPECT_EQ(gm_mdns_peer_resolved(find("cam")), 1);
    // Without a sender address, a new host leaves it unresolved until an A record.
    gm_peer_table_on_srv(&t_, "cam", "third.local.", 47802, nullptr);
    EXPECT_STREQ(find("cam")->addr, "");
    EXPECT_EQ(gm_mdns_peer_resolved(find("cam")), 0);
    gm_peer_table_on_a(&t_, "third.local.", "10.0.0.4", "10.0.0.4");
    EXPECT_STREQ(find("cam")->addr, "10.0.0.4");
}

TEST_F(PeerTable, ARecordUpdatesEveryEntryOfExactlyThatHost) {
    for (const char* n : {"one", "two", "three", "four"}) gm_peer_table_on_ptr(&t_, n, 120, 0);
    gm_peer_table_on_srv(&t_, "one", "pc.local.", 1, "10.0.0.8");
    gm_peer_table_on_srv(&t_, "two", "pc.local.", 2, "10.0.0.8");
    gm_peer_table_on_srv(&t_, "three", "PC.local.", 3, "10.0.0.8");
    gm_peer_table_on_srv(&t_, "four", "pc.local.", 4, "10.0.0.2");  // another "pc"
    gm_peer_table_on_a(&t_, "pc.local.", "10.0.0.18", "10.0.0.8");
    EXPECT_STREQ(find("one")->addr, "10.0.0.18");
    EXPECT_STREQ(find("two")->addr, "10.0.0.18");
    EXPECT_STREQ(find("three")->addr, "10.0.0.8");
    EXPECT_STREQ(find("four")->addr, "10.0.0.2");
}

TEST_F(PeerTable, PinItemAndResolution) {
    gm_peer_table_on_ptr(&t_, "cam", 120, 0);
    struct {
        const char* key;
        const char* value;
        int want;
    } cases[] = {{"pin", "0", 0}, {"pin", "1", 1}, {"pin", "0", 0}, {"pin", "00", 1}, {"pin", "0", 0},
                 {"pin", "", 1},  {"pin", "0", 0}, {"PIN", "1", 0}, {"cam", "1", 0}};
    for (const auto& c : cases) {
        gm_peer_table_on_txt(&t_, "cam", c.key, c.value);
        EXPECT_EQ(find("cam")->pin_required, c.want) << c.key << "=" << c.value;
    }
    gm_mdns_peer p{};
    std::strcpy(p.addr, "10.0.0.1");
    EXPECT_EQ(gm_mdns_peer_resolved(&p), 0);  // port 0
    p.port = 65535;
    EXPECT_EQ(gm_mdns_peer_resolved(&p), 1);
    p.port = 65536;
    EXPECT_EQ(gm_mdns_peer_resolved(&p), 0);
    p.port = 80;
    p.addr[0] = '\0';
    EXPECT_EQ(gm_mdns_peer_resolved(&p), 0);
}

TEST_F(PeerTable, LongTextsAreCutOnUtf8Boundaries) {
    // 62 ASCII bytes and a 2-byte letter: 64 bytes, cut before the letter.
    const std::string name = std::string(62, 'n') + "\xC3\xA9";
    gm_peer_table_on_ptr(&t_, name.c_str(), 120, 0);
    ASSERT_EQ(t_.count, 1);
    EXPECT_EQ(std::string(t_.peers[0].name), std::string(62, 'n'));
    // 254 bytes and a 3-byte letter make 257. The letter does not fit whole, so all of it goes.
    const std::string host = std::string(254, 'h') + "\xE2\x82\xAC";
    gm_peer_table_on_srv(&t_, t_.peers[0].name, host.c_str(), 1, nullptr);
    EXPECT_EQ(std::strlen(t_.peers[0].host), 254u);
    // The name passed in lies inside the entry being removed, so the table must not need it after
    // overwriting that entry.
    gm_peer_table_remove(&t_, t_.peers[0].name);
    EXPECT_EQ(t_.count, 0);
}

}  // namespace

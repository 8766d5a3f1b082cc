// The LAN camera table: order, renewal, resolution and removal.
#include "discovery/peers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Feeds decoded PTR, SRV, TXT and A values straight into the peer table and checks the entries
// that result. A PTR creates an entry or renews it, while the other records only fill in an entry
// that already exists. Times are passed in as milliseconds and TTLs as seconds, so expiry can be
// tested to the millisecond. The table is set up anew before each test. Entries stay sorted by
// name and can move, so tests look them up again by exact name after a change.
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
    // The second PTR at 5000 moves the expiry from 121000 to 125000. The SRV and TXT data must
    // survive it.
    EXPECT_EQ(p->expires, 5000 + 120 * 1000);
    EXPECT_STREQ(p->host, "h.local.");
    EXPECT_STREQ(p->addr, "10.0.0.5");
    EXPECT_EQ(p->port, 47800);
    EXPECT_EQ(p->pin_required, 0);
    // A large TTL is computed in 64 bits.
    gm_peer_table_on_ptr(&t_, "cam", 0xFFFFFFFFu, 0);
    EXPECT_EQ(find("cam")->expires, int64_t{0xFFFFFFFF} * 1000);
}

TEST_F(PeerTable, FullTableIgnoresNewNamesUntilOneExpires) {
    // Fills the table exactly with cam10 to cam25. Only cam13 has a TTL of 1 second, so it alone
    // is due at 1000 and the rest at 120000.
    for (int i = 0; i < 16; ++i) gm_peer_table_on_ptr(&t_, ("cam" + std::to_string(10 + i)).c_str(), i == 3 ? 1 : 120, 0);
    gm_peer_table_on_ptr(&t_, "late", 120, 0);
    EXPECT_EQ(t_.count, 16);
    EXPECT_EQ(find("late"), nullptr);
    gm_peer_table_on_ptr(&t_, "", 120, 0);
    EXPECT_EQ(gm_peer_table_expire(&t_, 999), 0);
    EXPECT_EQ(gm_peer_table_expire(&t_, 1000), 1);  // expires == now goes
    EXPECT_EQ(t_.count, 15);
    gm_peer_table_on_ptr(&t_, "late", 120, 1000);
    EXPECT_NE(find("late"), nullptr);
    for (int i = 1; i < t_.count; ++i) EXPECT_LT(std::strcmp(t_.peers[i - 1].name, t_.peers[i].name), 0);
}

// Early records are dropped rather than kept for later: once the PTR arrives, the entry still has
// no address or port.
TEST_F(PeerTable, RecordsBeforeThePtrChangeNothing) {
    gm_peer_table_on_srv(&t_, "cam", "h.local.", 47800, "10.0.0.5");
    gm_peer_table_on_txt(&t_, "cam", "pin", "0");
    gm_peer_table_on_a(&t_, "h.local.", "10.0.0.6");
    EXPECT_EQ(t_.count, 0);
    gm_peer_table_on_ptr(&t_, "cam", 120, 0);
    EXPECT_EQ(gm_mdns_peer_resolved(find("cam")), 0);
}

TEST_F(PeerTable, SrvKeepsTheFirstAddressOfAHostAndANewHostStartsAgain) {
    gm_peer_table_on_ptr(&t_, "cam", 120, 0);
    gm_peer_table_on_srv(&t_, "cam", "h.local.", 47800, "10.0.0.5");
    // For an unchanged host the port follows the new SRV, but the address already held stays.
    gm_peer_table_on_srv(&t_, "cam", "h.local.", 47801, "10.0.0.9");
    EXPECT_STREQ(find("cam")->addr, "10.0.0.5");
    EXPECT_EQ(find("cam")->port, 47801);
    gm_peer_table_on_srv(&t_, "cam", "other.local.", 47801, nullptr);
    EXPECT_STREQ(find("cam")->addr, "");
    EXPECT_EQ(gm_mdns_peer_resolved(find("cam")), 0);
    gm_peer_table_on_srv(&t_, "cam", "other.local.", 47801, "10.0.0.7");
    EXPECT_STREQ(find("cam")->addr, "10.0.0.7");
    EXPECT_EQ(gm_mdns_peer_resolved(find("cam")), 1);
}

TEST_F(PeerTable, ARecordUpdatesEveryEntryOfExactlyThatHost) {
    for (const char* n : {"one", "two", "three"}) gm_peer_table_on_ptr(&t_, n, 120, 0);
    gm_peer_table_on_srv(&t_, "one", "pc.local.", 1, nullptr);
    gm_peer_table_on_srv(&t_, "two", "pc.local.", 2, nullptr);
    // Host names are compared with case here, so "PC.local." gets no address from the record for
    // "pc.local.".
    gm_peer_table_on_srv(&t_, "three", "PC.local.", 3, nullptr);
    gm_peer_table_on_a(&t_, "pc.local.", "10.0.0.8");
    EXPECT_STREQ(find("one")->addr, "10.0.0.8");
    EXPECT_STREQ(find("two")->addr, "10.0.0.8");
    EXPECT_STREQ(find("three")->addr, "");
}

TEST_F(PeerTable, PinItemAndResolution) {
    gm_peer_table_on_ptr(&t_, "cam", 120, 0);
    // The cases run in order on one entry. Only the exact value "0" lifts the PIN, and the "0"
    // steps in between make each return to 1 visible. The last two keys are not "pin", so the 0
    // before them stays.
    struct {
        const char* key;
        const char* value;
        int want;
    } cases[] = {{"pin", "0", 0}, {"pin", "1", 1}, {"pin", "0", 0}, {"pin", "00", 1},
                 {"pin", "0", 0}, {"pin", "", 1},  {"pin", "0", 0}, {"PIN", "1", 0}, {"cam", "1", 0}};
    for (const auto& c : cases) {
        gm_peer_table_on_txt(&t_, "cam", c.key, c.value);
        EXPECT_EQ(find("cam")->pin_required, c.want) << c.key << "=" << c.value;
    }
    // Resolved means a non-empty address together with a port from 1 to 65535.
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

#include "lan/pin.h"
#include "lan/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The list is reused from its start when it runs out, so {10} can serve all six draws. The counter
// itself does not wrap, which lets a test read the number of draws from it. The list must not be
// empty, since its size is the divisor.
struct Seq {
    std::vector<uint32_t> values;
    size_t next = 0;
};
uint32_t from_seq(void* user) {
    auto* s = static_cast<Seq*>(user);
    const uint32_t v = s->values[s->next % s->values.size()];
    ++s->next;
    return v;
}

TEST(PinGenerate, DigitsFromTheSource) {
    // Each digit is the drawn value modulo 10: 4294967295 gives 5, and 19, 28, 37, 46, 55, 64 give
    // 987654. The largest 32-bit value is included to show that no draw is thrown away and
    // repeated.
    struct Case {
        std::vector<uint32_t> values;
        const char* want;
    } cases[] = {
        {{4294967295u}, "555555"},
        {{0, 1, 2, 3, 4, 5}, "012345"},
        {{10}, "000000"},
        {{19, 28, 37, 46, 55, 64}, "987654"},
    };
    for (const auto& c : cases) {
        Seq s{c.values};
        char out[7];
        // Six digits and a terminator fill the buffer exactly; the filler makes a missing
        // terminator visible.
        std::memset(out, 'x', sizeof out);
        gm_pin_generate(out, from_seq, &s);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(s.next, 6u) << "one draw per digit, none rejected";
    }
}

TEST(PinGenerate, SystemSourceGivesSixDigits) {
    for (int i = 0; i < 50; ++i) {
        char out[7];
        gm_pin_generate(out, gm_random32, nullptr);
        ASSERT_EQ(std::strlen(out), 6u);
        for (int k = 0; k < 6; ++k) ASSERT_TRUE(out[k] >= '0' && out[k] <= '9') << out;
    }
}

TEST(PinEqual, OnlyTwoEqualWellFormedPins) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"123456", "123456", 1},
        {"123456", "123457", 0},
        {"023456", "123456", 0},
        {"12345", "12345", 0},
        {"1234567", "1234567", 0},
        {"12a456", "12a456", 0},
        {"", "", 0},
        {nullptr, "123456", 0},
        {"123456", nullptr, 0},
        {nullptr, nullptr, 0},
        {"123456", "12345", 0},
        {"123456 ", "123456", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gm_pin_equal(c.a, c.b), c.want) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
}

// On a little-endian machine the bytes lie in memory as c0 a8 01 14, which is 192, 168, 1, 20.
constexpr uint32_t kAddr = 0x1401a8c0;  // 192.168.1.20 in memory order
const char* const kPin = "424242";

class Guard : public ::testing::Test {
protected:
    void SetUp() override {
        // Filled with a non-zero pattern first, so that the clear has to do the work and cannot
        // pass on memory that was zero by chance.
        std::memset(&g, 0xAB, sizeof g);
        gm_pin_guard_clear(&g);
    }
    int check(uint32_t addr, const char* pin, int64_t now) { return gm_pin_guard_check(&g, addr, pin, kPin, now); }
    // An entry is in use while it has failures or a lock time. The address is not looked at,
    // because a freed entry keeps its old one.
    int occupied() const {
        int n = 0;
        for (const auto& e : g.entries) n += (e.failures != 0 || e.locked_until != 0) ? 1 : 0;
        return n;
    }
    gm_pin_guard g;
};

TEST_F(Guard, ClearZeroesEverything) {
    const gm_pin_guard zero{};
    EXPECT_EQ(std::memcmp(&g, &zero, sizeof g), 0);
}

TEST_F(Guard, FifthWrongPinLocksForAMinute) {
    // Wrong PINs at 0, 1000, 2000, 3000 and 4000 ms. The fifth is still answered as wrong, but it
    // sets the lock to 4000 + 60000 = 64000 and puts the count back to 0.
    for (int64_t t = 0; t <= 4000; t += 1000) EXPECT_EQ(check(kAddr, "000000", t), GM_PIN_WRONG) << t;
    ASSERT_EQ(occupied(), 1);
    EXPECT_EQ(g.entries[0].ipv4, kAddr);
    EXPECT_EQ(g.entries[0].failures, 0u);
    EXPECT_EQ(g.entries[0].locked_until, 64000);
    EXPECT_EQ(check(kAddr, "000000", 63999), GM_PIN_LOCKED);
    EXPECT_EQ(check(kAddr, kPin, 63999), GM_PIN_LOCKED) << "the right PIN is refused while locked";

    // The state is saved so that both a right and a wrong PIN can be tried at 64000, the first
    // moment at which the lock no longer holds.
    gm_pin_guard after = g;
    EXPECT_EQ(check(kAddr, kPin, 64000), GM_PIN_OK);
    EXPECT_EQ(occupied(), 0);

    g = after;
    EXPECT_EQ(check(kAddr, "000000", 64000), GM_PIN_WRONG);
    EXPECT_EQ(g.entries[0].failures, 1u);
    EXPECT_EQ(g.entries[0].locked_until, 0);
}

TEST_F(Guard, RightPinResetsTheCount) {
    // Four failures are one short of the lock. The right PIN frees the entry, so the next wrong
    // one counts as the first again.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(check(kAddr, "999999", i), GM_PIN_WRONG);
    EXPECT_EQ(check(kAddr, kPin, 10), GM_PIN_OK);
    EXPECT_EQ(occupied(), 0);
    EXPECT_EQ(check(kAddr, "999999", 20), GM_PIN_WRONG);
    EXPECT_EQ(g.entries[0].failures, 1u);
}

TEST_F(Guard, WrongPinsDoNotAgeOut) {
    const int64_t hour = 3600000;
    // The failures are an hour apart, and the fifth, four hours after the first, still locks the
    // address.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(check(kAddr, "111111", i * hour), GM_PIN_WRONG);
    EXPECT_EQ(check(kAddr, "111111", 4 * hour), GM_PIN_WRONG);
    EXPECT_EQ(check(kAddr, kPin, 4 * hour + 1), GM_PIN_LOCKED);
}

TEST_F(Guard, RightPinAloneNeverTakesAnEntry) {
    // A hundred addresses are more than the 32 entries of the table, so successful checks must not
    // use any up.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(check(kAddr + static_cast<uint32_t>(i), kPin, i), GM_PIN_OK);
    EXPECT_EQ(occupied(), 0);
}

TEST_F(Guard, MalformedPinsCountAsWrong) {
    // Five malformed inputs, null among them, reach the limit just as five well-formed wrong PINs
    // would.
    const char* wrong[] = {"", "4242424", nullptr, "42424", "42a242"};
    for (const char* w : wrong) EXPECT_EQ(check(kAddr, w, 1), GM_PIN_WRONG);
    EXPECT_EQ(check(kAddr, kPin, 2), GM_PIN_LOCKED);
}

TEST_F(Guard, AddressZeroIsAnOrdinaryAddress) {
    // A cleared entry also has address 0, so a lookup that compared addresses alone would find a
    // match here.
    EXPECT_EQ(check(0, kPin, 1), GM_PIN_OK);
    EXPECT_EQ(occupied(), 0) << "the zeroed table does not hold address 0";
    EXPECT_EQ(check(0, "000000", 2), GM_PIN_WRONG);
    EXPECT_EQ(g.entries[0].failures, 1u);
    EXPECT_EQ(check(0, "000000", 3), GM_PIN_WRONG);
    EXPECT_EQ(g.entries[0].failures, 2u);
    EXPECT_EQ(occupied(), 1);
}

TEST_F(Guard, FullTableGivesUpTheOldestFailureButNeverARunningLock) {
    // Address 300 is locked at 59 s and holds the oldest failure; 31 others fill
    // the table after it, across two windows of the global limit.
    for (int k = 0; k < 4; ++k) ASSERT_EQ(check(300, "000000", k), GM_PIN_WRONG);
    // The fifth failure of address 300 locks it until 119000. The first window began at 0 and
    // takes 30 wrong PINs: five from 300 and one each from 301 to 325. The other six come at 60026
    // to 60031, in the next window.
    ASSERT_EQ(check(300, "000000", 59000), GM_PIN_WRONG);
    ASSERT_EQ(check(301, "000000", 59001), GM_PIN_WRONG);
    ASSERT_EQ(check(302, "000000", 59001), GM_PIN_WRONG);  // same time as 301, later entry
    for (uint32_t a = 303; a < 326; ++a) ASSERT_EQ(check(a, "000000", 59000 + a - 300), GM_PIN_WRONG) << a;
    for (uint32_t a = 326; a < 332; ++a) ASSERT_EQ(check(a, "000000", 60000 + a - 300), GM_PIN_WRONG) << a;
    ASSERT_EQ(occupied(), 32);

    // Entry 0 is passed over because its lock is running. 301 and 302 both failed at 59001, so the
    // earlier entry, number 1, is given to 500.
    EXPECT_EQ(check(500, "000000", 61000), GM_PIN_WRONG);
    EXPECT_EQ(g.entries[0].ipv4, 300u);
    EXPECT_EQ(g.entries[1].ipv4, 500u) << "the oldest failure without a lock, earliest entry among equals";
    EXPECT_EQ(g.entries[2].ipv4, 302u);
    EXPECT_EQ(check(300, kPin, 61001), GM_PIN_LOCKED) << "the lock survives a full table";
    // 301 has lost its entry and needs a new one; the oldest failure without a lock is now that of
    // 302, in entry 2.
    EXPECT_EQ(check(301, "000000", 61002), GM_PIN_WRONG);
    EXPECT_EQ(g.entries[2].ipv4, 301u) << "the given-up address starts again from one";
    EXPECT_EQ(g.entries[2].failures, 1u);
    // Once the lock has run out, that address is served again.
    EXPECT_EQ(check(300, kPin, 59000 + GM_PIN_LOCK_MS), GM_PIN_OK);
}

TEST_F(Guard, AddressesTakingTurnsAreHeldToTheGlobalLimit) {
    // 33 addresses, one wrong PIN every 250 ms in turn, for ten minutes: before the
    // global limit every one was examined and none refused.
    int wrong = 0, locked = 0;
    // The last check is at 1 + 2399 * 250 = 599751 ms, which falls under index 9, so the eleventh
    // element stays 0.
    int per_window[11] = {};
    for (int64_t i = 0; i < 2400; ++i) {
        const int64_t now = 1 + i * 250;
        const int r = check(200 + static_cast<uint32_t>(i % 33), "000000", now);
        if (r == GM_PIN_WRONG) {
            ++wrong;
            ++per_window[now / GM_PIN_LOCK_MS];
        }
        if (r == GM_PIN_LOCKED) ++locked;
    }
    EXPECT_EQ(wrong + locked, 2400);
    EXPECT_LE(wrong, 10 * static_cast<int>(GM_PIN_GLOBAL_FAILURES));
    for (int w : per_window) EXPECT_LE(w, static_cast<int>(GM_PIN_GLOBAL_FAILURES));
    EXPECT_GE(wrong, 9 * static_cast<int>(GM_PIN_GLOBAL_FAILURES)) << "each window is used, not stuck";
}

TEST_F(Guard, GlobalLimitRefusesEveryoneUntilItsWindowEnds) {
    // Every wrong PIN comes from a different address, so no address reaches its own limit and only
    // the global one can refuse. The window starts at 100 and ends at 60100: a check at 60099 is
    // still refused.
    for (uint32_t a = 0; a < GM_PIN_GLOBAL_FAILURES; ++a)
        ASSERT_EQ(check(1000 + a, "000000", 100 + a), GM_PIN_WRONG) << a;
    EXPECT_EQ(check(5000, kPin, 200), GM_PIN_LOCKED) << "a new address, right PIN and all";
    EXPECT_EQ(check(1000, kPin, 100 + GM_PIN_LOCK_MS - 1), GM_PIN_LOCKED);
    EXPECT_EQ(check(5000, kPin, 100 + GM_PIN_LOCK_MS), GM_PIN_OK) << "the window began with the first wrong PIN";
    EXPECT_EQ(check(1000, kPin, 100 + GM_PIN_LOCK_MS), GM_PIN_OK);
    // Address 1001 failed once in the first window, and this second failure adds to it: a new
    // window clears the global count, not the count of an address.
    EXPECT_EQ(check(1001, "000000", 100 + GM_PIN_LOCK_MS), GM_PIN_WRONG);
    EXPECT_EQ(g.entries[1].failures, 2u) << "the address's own count goes on";

    gm_pin_guard_clear(&g);  // a new PIN forgets the window too
    EXPECT_EQ(g.window_failures, 0u);
}

// Addresses that gave the right PIN since the last clear are spared by the global
// window: guessers taking turns cannot keep the owner's viewers out.
TEST_F(Guard, GlobalLimitSparesAddressesThatProvedThePin) {
    ASSERT_EQ(check(7, kPin, 50), GM_PIN_OK);
    for (uint32_t a = 0; a < GM_PIN_GLOBAL_FAILURES; ++a)
        ASSERT_EQ(check(1000 + a, "000000", 100 + a), GM_PIN_WRONG) << a;
    EXPECT_EQ(check(5000, kPin, 200), GM_PIN_LOCKED) << "the global bound still holds for the rest";
    EXPECT_EQ(check(7, kPin, 201), GM_PIN_OK);
    EXPECT_EQ(check(7, "000000", 202), GM_PIN_WRONG) << "its own count still runs";
    EXPECT_EQ(check(7, kPin, 203), GM_PIN_OK);

    // A short list: the ninth address to prove the PIN takes the place of the first.
    for (uint32_t a = 0; a < GM_PIN_PROVEN_MAX; ++a) ASSERT_EQ(check(20 + a, kPin, 100 + GM_PIN_LOCK_MS), GM_PIN_OK);
    for (uint32_t a = 0; a < GM_PIN_GLOBAL_FAILURES; ++a)
        ASSERT_EQ(check(2000 + a, "000000", 200 + GM_PIN_LOCK_MS + a), GM_PIN_WRONG) << a;
    EXPECT_EQ(check(7, kPin, 300 + GM_PIN_LOCK_MS), GM_PIN_LOCKED) << "pushed out of the list";
    EXPECT_EQ(check(20 + GM_PIN_PROVEN_MAX - 1, kPin, 300 + GM_PIN_LOCK_MS), GM_PIN_OK);

    gm_pin_guard_clear(&g);  // a new PIN: nobody has proven it yet
    for (uint32_t a = 0; a < GM_PIN_GLOBAL_FAILURES; ++a)
        ASSERT_EQ(check(3000 + a, "000000", 400 + 2 * GM_PIN_LOCK_MS + a), GM_PIN_WRONG) << a;
    EXPECT_EQ(check(20 + GM_PIN_PROVEN_MAX - 1, kPin, 500 + 2 * GM_PIN_LOCK_MS), GM_PIN_LOCKED);
}

TEST_F(Guard, FreedEntryIsReusedFirstAndStaleAddressDoesNotMatch) {
    ASSERT_EQ(check(1, "000000", 1), GM_PIN_WRONG);
    ASSERT_EQ(check(2, "000000", 2), GM_PIN_WRONG);
    ASSERT_EQ(check(1, kPin, 3), GM_PIN_OK);  // entry 0 is free again, ipv4 stale
    // Address 3 takes the freed entry 0 rather than a new one and overwrites the old address
    // there; address 2 is still found in entry 1.
    EXPECT_EQ(check(3, "000000", 4), GM_PIN_WRONG);
    EXPECT_EQ(g.entries[0].ipv4, 3u);
    EXPECT_EQ(check(2, "000000", 5), GM_PIN_WRONG);
    EXPECT_EQ(g.entries[1].failures, 2u);
}

}  // namespace

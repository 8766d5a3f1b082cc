#include "inet/ids.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(InetParseId, AcceptsDigitsWithSeparators) {
    const char* good[] = {"123456789",       "123 456 789",  "123-456-789",
                          "--123 456-789--", "\t123456789 ", "1\t2 3-4 5-6 7 8 9"};
    for (const char* text : good) {
        char out[10] = "garbage";
        EXPECT_EQ(gm_inet_parse_id(text, out), 1) << text;
        EXPECT_STREQ(out, "123456789") << text;
    }
}

TEST(InetParseId, RejectsAndLeavesOutputEmpty) {
    const char* bad[] = {"012345678", "12345678", "1234567890",    "123.456.789", "12345678x",  "x23456789",
                         "",          "   ",      "123 456 789 0", "123_456_789", "12345678\n9"};
    for (const char* text : bad) {
        char out[10] = "garbage";
        EXPECT_EQ(gm_inet_parse_id(text, out), 0) << text;
        EXPECT_STREQ(out, "") << text;
    }
    char out[10] = "garbage";
    EXPECT_EQ(gm_inet_parse_id(nullptr, out), 0);
    EXPECT_STREQ(out, "");
}

TEST(InetFormatId, GroupsInThrees) {
    struct Case {
        const char* id;
        const char* want;
    };
    const Case cases[] = {{"123456789", "123 456 789"},  {"123", "123"}, {"1234", "123 4"}, {"1234567", "123 456 7"},
                          {"1234567890", "123 456 789"}, {"", ""}};
    for (const Case& c : cases) {
        char out[12];
        std::memset(out, 'z', sizeof out);
        gm_inet_format_id(c.id, out);
        EXPECT_STREQ(out, c.want) << c.id;
    }
}

TEST(InetSecret, OnlySixtyFourLowerHex) {
    const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    ASSERT_EQ(good.size(), 64u);
    EXPECT_EQ(gm_inet_secret_valid(good.c_str()), 1);

    std::string upper = good;
    upper[10] = 'A';
    std::string bad_char = good;
    bad_char[63] = 'g';
    const std::string bad[] = {upper, bad_char, good.substr(0, 63), good + "a", ""};
    for (const std::string& s : bad) EXPECT_EQ(gm_inet_secret_valid(s.c_str()), 0) << s;
    EXPECT_EQ(gm_inet_secret_valid(nullptr), 0);
}

TEST(InetMakeName, JoinsAndCleans) {
    struct Case {
        const char* first;
        const char* second;
        const char* want;
    };
    const Case cases[] = {
        {"PC", "Cam.A", "PC - Cam A"},
        {nullptr, nullptr, " - "},
        {"Desk", "Cam\tB\\C", "Desk - Cam B C"},
        {"x\x01y", "\x1f\x7f\xc3\xa9", "x y -  \x7f\xc3\xa9"},
    };
    for (const Case& c : cases) {
        char out[64];
        gm_inet_make_name(out, c.first, c.second);
        EXPECT_STREQ(out, c.want);
    }
}

TEST(InetMakeName, CutsOnUtf8Boundary) {
    char out[64];
    // "PC - " is 5 bytes; 57 'a' put a two-byte character at bytes 62 and 63.
    std::string cam = std::string(57, 'a') + "\xc3\xa9" + "bbbbbb";
    gm_inet_make_name(out, "PC", cam.c_str());
    EXPECT_EQ(std::strlen(out), 62u);
    EXPECT_EQ(std::string(out), "PC - " + std::string(57, 'a'));

    std::string exact(58, 'c');  // 5 + 58 = 63 bytes
    gm_inet_make_name(out, "PC", exact.c_str());
    EXPECT_EQ(std::string(out), "PC - " + exact);

    std::string over(59, 'c');
    gm_inet_make_name(out, "PC", over.c_str());
    EXPECT_EQ(std::strlen(out), 63u);

    // Longer than the scratch buffer: still bounded.
    std::string huge(2000, 'd');
    gm_inet_make_name(out, huge.c_str(), huge.c_str());
    EXPECT_EQ(std::string(out), std::string(63, 'd'));
}

struct Script {
    std::vector<uint32_t> values;
    size_t next = 0;
    size_t calls = 0;
};

uint32_t scripted(void* user) {
    auto* s = static_cast<Script*>(user);
    ++s->calls;
    uint32_t v = s->values[s->next];
    if (s->next + 1 < s->values.size()) ++s->next;
    return v;
}

TEST(InetGenId, RejectsOnlyTheUnevenTail) {
    struct Case {
        std::vector<uint32_t> values;
        const char* want;
        size_t calls;
    };
    const Case cases[] = {
        {{4294967295u, 0}, "100000000", 10},
        {{9}, "199999999", 9},
        // Accepted for the first digit (4294967290 % 9 == 7 -> '8'), discarded after.
        {{4294967290u, 4294967290u, 3}, "833333333", 10},
        {{4294967292u, 4294967289u, 4294967290u, 5}, "755555555", 11},
    };
    for (const Case& c : cases) {
        Script s{c.values};
        char out[10];
        gm_inet_gen_id(out, scripted, &s);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(s.calls, c.calls);
        char parsed[10];
        EXPECT_EQ(gm_inet_parse_id(out, parsed), 1);
    }
}

TEST(InetComputerName, HostNameBeforeFirstDot) {
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string want(host, std::strcspn(host, "."));
    if (want.empty()) want = "PC";
    if (want.size() > 63) want.resize(63);
    char out[64];
    gm_inet_computer_name(out);
    EXPECT_EQ(std::string(out), want);
    EXPECT_EQ(std::strchr(out, '.'), nullptr);
}

}  // namespace

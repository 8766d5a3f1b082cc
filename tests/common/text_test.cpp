#include "common/text.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Utf8Cut, KeepsWholeCharacters) {
    EXPECT_EQ(gm_utf8_cut_len("abc", 3, 3), 3u);
    EXPECT_EQ(gm_utf8_cut_len("abcd", 4, 3), 3u);
    // Three-byte character at 1..3; byte 3 is a continuation, so cut before it.
    EXPECT_EQ(gm_utf8_cut_len("a\xe2\x82\xac"
                              "b",
                              5, 3),
              1u);
    // Nothing but continuation bytes after the first: empty.
    EXPECT_EQ(gm_utf8_cut_len("\xe2\x82\x82\x82\x82", 5, 3), 0u);
}

TEST(Utf8Valid, AcceptsWellFormedTextOnly) {
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"", 1},
        {"Desk Cam", 1},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", 1},  // 2, 3 and 4 bytes
        {"\xF4\x8F\xBF\xBF", 1},                           // U+10FFFF
        {"\xEF\xBF\xBF", 1},                               // U+FFFF
        {"\x80", 0},                                       // stray continuation
        {"Cam \xFF", 0},
        {"\xC0\x80", 0},  // overlong NUL
        {"\xC1\xBF", 0},
        {"\xE0\x9F\xBF", 0},      // overlong three-byte
        {"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte
        {"\xED\xA0\x80", 0},      // surrogate
        {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xE2\x82", 0},  // cut short by the end
        {"\xE2\x82"
         "A",
         0},                  // cut short by ASCII
        {"\xC3\xA9\xA9", 0},  // one continuation too many
    };
    for (const Case& c : cases) EXPECT_EQ(gm_utf8_valid(c.text), c.want) << testing::PrintToString(c.text);
}

TEST(Utf8Copy, CutsToTheBufferOnABoundary) {
    struct Case {
        const char* src;
        size_t cap;
        const char* want;
    } cases[] = {
        {"abc", 4, "abc"},
        {"abcd", 4, "abc"},
        {"a\xe2\x82\xac"
         "b",
         4, "a"},  // the euro sign would need bytes 1..3 of 3
        {"a\xe2\x82\xac"
         "b",
         5, "a\xe2\x82\xac"},
        {"\xe2\x82\xac", 3, ""},
        {"x", 1, ""},
        {nullptr, 4, ""},
    };
    for (const Case& c : cases) {
        char out[8];
        std::memset(out, '#', sizeof out);
        gm_utf8_copy(out, c.cap, c.src);
        EXPECT_STREQ(out, c.want) << testing::PrintToString(c.src) << " cap " << c.cap;
    }
    char out[8];
    gm_utf8_copy_n(out, sizeof out, "abcdef", 2);  // not NUL-terminated at 2
    EXPECT_STREQ(out, "ab");
}

TEST(PinValid, ExactlySixDigits) {
    EXPECT_EQ(gm_pin_valid("012345"), 1);
    for (const char* bad : {"", "12345", "1234567", "12345a", " 12345", "12 345"}) {
        EXPECT_EQ(gm_pin_valid(bad), 0) << bad;
    }
    EXPECT_EQ(gm_pin_valid(nullptr), 0);
    EXPECT_EQ(gm_pin_valid_n("1234567", 6), 1);
    EXPECT_EQ(gm_pin_valid_n("123456", 5), 0);
}

#include "app/dialogs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string pin_text(const char* name, int wrong) {
    char out[GM_PIN_TEXT_SIZE];
    gm_pin_dialog_text(out, sizeof out, name, wrong);
    return out;
}

TEST(PinDialogText, PrefixOnlyAfterARejectedPin) {
    EXPECT_EQ(pin_text("Kitchen", 1), "Wrong PIN. Type the 6-digit PIN shown on the bar of Kitchen.");
    EXPECT_EQ(pin_text("Kitchen", 7), "Wrong PIN. Type the 6-digit PIN shown on the bar of Kitchen.");
    EXPECT_EQ(pin_text("Kitchen", 0), "Type the 6-digit PIN shown on the bar of Kitchen.");
    EXPECT_EQ(pin_text("K\xC3\xBC"
                       "che",
                       0),
              "Type the 6-digit PIN shown on the bar of K\xC3\xBC"
              "che.");
}

TEST(PinDialogText, NameThatDoesNotConvertIsLeftOut) {
    // Stray continuation, truncated sequence, overlong '/', surrogate, above U+10FFFF.
    for (const char* bad : {"Cam\x80", "Cam\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(pin_text(bad, 0), "Type the 6-digit PIN shown on the bar of .");
    }
    EXPECT_EQ(pin_text(nullptr, 1), "Wrong PIN. Type the 6-digit PIN shown on the bar of .");
}

TEST(PinDialogText, LongNameIsCutByCharactersNotBytes) {
    std::string two_byte;
    for (int i = 0; i < 300; ++i) two_byte += "\xC3\xA9";  // 300 x U+00E9
    std::string want = "Type the 6-digit PIN shown on the bar of ";
    for (int i = 0; i < 255; ++i) want += "\xC3\xA9";
    EXPECT_EQ(pin_text(two_byte.c_str(), 0), want + ".");

    std::string four_byte;
    for (int i = 0; i < 256; ++i) four_byte += "\xF0\x9F\x93\xB7";  // U+1F4F7
    const std::string got = pin_text(four_byte.c_str(), 1);
    EXPECT_EQ(got.size(), 11u + 41u + 255u * 4u + 1u);
    EXPECT_LT(got.size(), GM_PIN_TEXT_SIZE);

    // Exactly 255 characters stay whole.
    const std::string ascii(255, 'a');
    EXPECT_EQ(pin_text(ascii.c_str(), 0), "Type the 6-digit PIN shown on the bar of " + ascii + ".");
}

TEST(PinDialogText, ShortBufferNeverSplitsACharacter) {
    // 41 bytes of sentence, then U+00E9: a 43-byte buffer holds the sentence and one byte
    // of it, which must go.
    char out[43];
    gm_pin_dialog_text(out, sizeof out, "\xC3\xA9\xC3\xA9", 0);
    EXPECT_STREQ(out, "Type the 6-digit PIN shown on the bar of ");
    char whole[44];
    gm_pin_dialog_text(whole, sizeof whole, "\xC3\xA9\xC3\xA9", 0);
    EXPECT_STREQ(whole, "Type the 6-digit PIN shown on the bar of \xC3\xA9");
}

TEST(PinDialogCheck, OnlySixAsciiDigitsPass) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"123456", true},
        {"000000", true},
        {"12345", false},    // five digits
        {"1234567", false},  // seven
        {"12a456", false},   // a pasted letter
        {"12 456", false},
        {" 12345", false},
        {"12345\n", false},
        {"\xD9\xA3"
         "2345",
         false},  // an Arabic-Indic digit is not ASCII
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        char typed[7] = "keep!";
        EXPECT_EQ(gm_pin_dialog_check(c.text, typed), c.ok ? GM_DLG_FIELD_NONE : GM_DLG_FIELD_PIN);
        EXPECT_STREQ(typed, c.ok ? c.text : "keep!");
    }
}

TEST(ConnectDialogCheck, FirstBadFieldAndStoredValues) {
    struct Case {
        const char* id;
        const char* pin;
        int field;
        const char* want_id;
    };
    const Case cases[] = {
        {"123 456 789", "654321", GM_DLG_FIELD_NONE, "123456789"},
        {"123-456-789", "654321", GM_DLG_FIELD_NONE, "123456789"},
        {"123456789", "654321", GM_DLG_FIELD_NONE, "123456789"},
        {"\t987 654 321 ", "000000", GM_DLG_FIELD_NONE, "987654321"},
        // A bad ID wins over a bad PIN: the PIN is not looked at.
        {"012 345 678", "654321", GM_DLG_FIELD_ID, nullptr},
        {"12345678", "654321", GM_DLG_FIELD_ID, nullptr},
        {"123.456.789", "654321", GM_DLG_FIELD_ID, nullptr},
        {"1234567890", "654321", GM_DLG_FIELD_ID, nullptr},
        {"", "654321", GM_DLG_FIELD_ID, nullptr},
        {"12345678", "12", GM_DLG_FIELD_ID, nullptr},
        {nullptr, nullptr, GM_DLG_FIELD_ID, nullptr},
        // A valid ID sends the focus to a bad PIN.
        {"123 456 789", "12345", GM_DLG_FIELD_PIN, nullptr},
        {"123 456 789", "12a456", GM_DLG_FIELD_PIN, nullptr},
        {"123 456 789", "", GM_DLG_FIELD_PIN, nullptr},
        {"123 456 789", nullptr, GM_DLG_FIELD_PIN, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id ? c.id : "(null)") + " / " + (c.pin ? c.pin : "(null)"));
        char id[10] = "old-id";
        char pin[7] = "oldpn";
        EXPECT_EQ(gm_connect_dialog_check(c.id, c.pin, id, pin), c.field);
        if (c.field == GM_DLG_FIELD_NONE) {
            EXPECT_STREQ(id, c.want_id);
            EXPECT_STREQ(pin, c.pin);
        } else {
            // Nothing reaches the window's state until both fields are good.
            EXPECT_STREQ(id, "old-id");
            EXPECT_STREQ(pin, "oldpn");
        }
    }
}

}  // namespace

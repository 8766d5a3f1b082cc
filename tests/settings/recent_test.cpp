#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "settings/record_util.h"
#include "settings/settings.h"

namespace {

// Entries with IDs 111111111, 222222222, ... and matching PINs and names.
gm_settings with_remotes(int n) {
    gm_settings s;
    gm_settings_defaults(&s);
    for (int i = 0; i < n; ++i) {
        char d = static_cast<char>('1' + i);
        GM_SET(s.remote[i].id, std::string(9, d));
        GM_SET(s.remote[i].pin, std::string(6, d));
        GM_SET(s.remote[i].name, std::string("cam") + d);
    }
    s.remote_count = n;
    return s;
}

std::string ids(const gm_settings& s) {
    std::string out;
    for (int i = 0; i < s.remote_count; ++i) out += s.remote[i].id[0];
    return out;
}

TEST(RecentRemember, NormalisesAndRejects) {
    gm_settings s = with_remotes(0);
    gm_settings_remember_remote(&s, "123 456 789", nullptr, nullptr);
    ASSERT_EQ(s.remote_count, 1);
    EXPECT_STREQ(s.remote[0].id, "123456789");
    EXPECT_STREQ(s.remote[0].pin, "");
    EXPECT_STREQ(s.remote[0].name, "");

    for (const char* bad : {"012345678", "12345", "", "abcdefghi"}) gm_settings_remember_remote(&s, bad, "111111", "x");
    gm_settings_remember_remote(&s, nullptr, "111111", "x");
    EXPECT_EQ(s.remote_count, 1);
    EXPECT_STREQ(s.remote[0].pin, "");
}

TEST(RecentRemember, MovesListedEntryToFront) {
    gm_settings s = with_remotes(5);
    gm_settings_remember_remote(&s, "444444444", nullptr, nullptr);
    EXPECT_EQ(ids(s), "41235");
    EXPECT_STREQ(s.remote[0].pin, "444444");
    EXPECT_STREQ(s.remote[0].name, "cam4");
}

TEST(RecentRemember, DropsOldestWhenFull) {
    gm_settings s = with_remotes(8);
    gm_settings_remember_remote(&s, "999999999", "123456", "new");
    EXPECT_EQ(ids(s), "91234567");
    EXPECT_STREQ(s.remote[0].pin, "123456");
    EXPECT_STREQ(s.remote[0].name, "new");

    gm_settings_remember_remote(&s, "777777777", nullptr, nullptr);  // the last one, listed
    EXPECT_EQ(ids(s), "79123456");
}

TEST(RecentRemember, ItsOwnIdFieldMayBePassed) {
    gm_settings s = with_remotes(4);
    gm_settings_remember_remote(&s, s.remote[2].id, nullptr, nullptr);
    EXPECT_EQ(ids(s), "3124");
    EXPECT_STREQ(s.remote[0].id, "333333333");
}

TEST(RecentRemember, PinAndNameRules) {
    struct Case {
        const char* pin;
        const char* name;
        const char* want_pin;
        std::string want_name;
    };
    const Case cases[] = {
        {"12345", nullptr, "111111", "cam1"},
        {"abcdef", "", "111111", "cam1"},
        {nullptr, "Hall\r\nway", "111111", "Hall  way"},
        {"1234567", "x", "111111", "x"},
        {"000000", nullptr, "000000", "cam1"},
        {nullptr, "", "111111", "cam1"},
    };
    for (const Case& c : cases) {
        gm_settings s = with_remotes(1);
        gm_settings_remember_remote(&s, "111111111", c.pin, c.name);
        EXPECT_STREQ(s.remote[0].pin, c.want_pin) << (c.pin ? c.pin : "null");
        EXPECT_EQ(std::string(s.remote[0].name), c.want_name);
    }
    gm_settings s = with_remotes(0);
    gm_settings_remember_remote(&s, "555555555", "12a456", std::string(80, 'q').c_str());
    EXPECT_STREQ(s.remote[0].pin, "");
    EXPECT_EQ(std::string(s.remote[0].name), std::string(63, 'q'));

    gm_settings_remember_remote(&s, "555555555", nullptr, (std::string(62, 'q') + "\xc3\xa9").c_str());
    EXPECT_EQ(std::string(s.remote[0].name), std::string(62, 'q'));  // no half character
}

TEST(RecentFind, ByExactId) {
    gm_settings s = with_remotes(3);
    EXPECT_EQ(gm_settings_find_remote(&s, "222222222"), &s.remote[1]);
    EXPECT_EQ(gm_settings_find_remote(&s, "444444444"), nullptr);
    EXPECT_EQ(gm_settings_find_remote(&s, "22222222"), nullptr);
    s.remote_count = 0;
    EXPECT_EQ(gm_settings_find_remote(&s, "111111111"), nullptr);
}

TEST(PickCamera, KeyThenLabelThenFirst) {
    const gm_source_entry list[] = {
        {"/dev/video0", "Front"}, {nullptr, nullptr}, {"id:123456789", "Front"}, {"net:Desk - Cam", "Desk - Cam"}};
    struct Case {
        const char* key;
        const char* label;
        int want;
    };
    const Case cases[] = {
        {"id:123456789", "Front", 2},      // the key wins over an earlier equal label
        {"/dev/video9", "Desk - Cam", 3},  // key gone, label still there
        {"", "", 0},                       // nothing saved: the first entry
        {nullptr, nullptr, 0},
        {"/dev/video9", "", -1},
        {"/dev/video9", nullptr, -1},
        {nullptr, "Back", -1},
        {"", "Front", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gm_pick_camera(list, 4, c.key, c.label), c.want)
            << (c.key ? c.key : "null") << " / " << (c.label ? c.label : "null");
    }
    EXPECT_EQ(gm_pick_camera(list, 0, nullptr, nullptr), -1);
    EXPECT_EQ(gm_pick_camera(nullptr, 3, "", ""), -1);
}

}  // namespace

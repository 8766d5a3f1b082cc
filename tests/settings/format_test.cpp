#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "settings/record_util.h"
#include "settings/settings.h"

namespace {

// Keys for the window, the PINs, the inet fields and the remotes are missing here because the
// writer leaves them out while they are unset.
const char kDefaultText[] =
    "version=1\ncamera_id=\ncamera_name=\nzoom=1.000000\ncenter_x=0.500000\ncenter_y=0.500000\n"
    "on_top=1\nbar_side=left\nshare=0\n";

gm_settings defaults() {
    gm_settings s;
    gm_settings_defaults(&s);
    return s;
}

gm_settings parsed(const std::string& text) {
    gm_settings s;
    std::memset(&s, 0x5A, sizeof s);  // nothing of an earlier content may survive
    gm_settings_parse(&s, text.c_str());
    return s;
}

std::string formatted(const gm_settings& s) {
    char buf[4096];
    size_t n = gm_settings_format(&s, buf, sizeof buf);
    EXPECT_LT(n, sizeof buf);
    EXPECT_EQ(std::strlen(buf), n);
    return std::string(buf, n);
}

std::string secret_of(char c) { return std::string(64, c); }

struct ReadCase {
    const char* name;
    std::string text;
    std::function<void(gm_settings&)> expect;  // changes from the defaults
};

TEST(SettingsParse, Table) {
    const std::string u_e = "\xc3\xa9";       // two-byte character
    const std::string euro = "\xe2\x82\xac";  // three-byte character
    const ReadCase cases[] = {
        {"empty", "", [](gm_settings&) {}},
        {"version only", "version=1\n", [](gm_settings&) {}},
        {"unknown and malformed lines", "=x\nnovalue\nzoom =2\nZoom=2\n\n\nfoo=bar\n", [](gm_settings&) {}},
        {"CRLF and last line without LF", "zoom=2\r\ncenter_x=0.3\r\ncenter_y=0.6",
         [](gm_settings& s) {
             s.view = {2, 0.3, 0.6};
         }},
        {"value keeps '=' and inner CR", "camera_id=a=b\ncamera_name=x\ry\r\n",
         [](gm_settings& s) {
             GM_SET(s.camera_id, "a=b");
             GM_SET(s.camera_name, "x\ry");
         }},
        {"zoom above 20", "zoom=50\n", [](gm_settings& s) { s.view.zoom = 20; }},
        {"bad numbers skipped", "zoom=abc\nzoom=inf\nzoom=nan\nzoom=2 \nzoom=1e999\nzoom=\n", [](gm_settings&) {}},
        {"leading blank, exponent, hex", "zoom= 2\n", [](gm_settings& s) { s.view.zoom = 2; }},
        {"exponent", "zoom=1e1\n", [](gm_settings& s) { s.view.zoom = 10; }},
        {"hex float", "zoom=0x1p2\n", [](gm_settings& s) { s.view.zoom = 4; }},
        {"centre clamped at zoom 1", "center_x=0.1\n", [](gm_settings&) {}},
        {"centre clamped at zoom 4", "zoom=4\ncenter_x=0\ncenter_y=1\n",
         [](gm_settings& s) {
             s.view = {4, 0.125, 0.875};
         }},
        {"later line wins, bad one skipped", "zoom=2\nzoom=3\nzoom=x\n", [](gm_settings& s) { s.view.zoom = 3; }},
        {"window rectangle", "window_x=-1920\nwindow_y=-8\nwindow_w=640\nwindow_h=480\n",
         [](gm_settings& s) {
             s.window_valid = 1;
             s.window_x = -1920;
             s.window_y = -8;
             s.window_w = 640;
             s.window_h = 480;
         }},
        {"three window keys", "window_x=1\nwindow_y=2\nwindow_w=3\n", [](gm_settings&) {}},
        {"zero width", "window_x=1\nwindow_y=2\nwindow_w=0\nwindow_h=4\n", [](gm_settings&) {}},
        {"bad window value does not count", "window_x=1\nwindow_y=2\nwindow_w=3\nwindow_h=2147483648\n",
         [](gm_settings&) {}},
        {"bad repeat keeps earlier window value", "window_x=5\nwindow_x=q\nwindow_y=2\nwindow_w=3\nwindow_h=4\n",
         [](gm_settings& s) {
             s.window_valid = 1;
             s.window_x = 5;
             s.window_y = 2;
             s.window_w = 3;
             s.window_h = 4;
         }},
        {"flags", "on_top=0\nshare=1\ninet=1\n",
         [](gm_settings& s) {
             s.on_top = 0;
             s.share = 1;
             s.inet = 1;
         }},
        {"bad flags skipped", "on_top=2\non_top=yes\nshare=-1\ninet= 1x\n", [](gm_settings&) {}},
        {"bar side", "bar_side=right\n", [](gm_settings& s) { s.bar_side = 1; }},
        {"bar side exact only", "bar_side=right\nbar_side=Right\nbar_side=left \n",
         [](gm_settings& s) { s.bar_side = 1; }},
        {"pins", "share_pin=012345\nnet_pin=999999\n",
         [](gm_settings& s) {
             GM_SET(s.share_pin, "012345");
             GM_SET(s.net_pin, "999999");
         }},
        {"bad pins skipped", "share_pin=12345\nshare_pin=1234567\nshare_pin=12a456\nnet_pin= 12345\n",
         [](gm_settings&) {}},
        {"inet id", "inet_id=123456789\n", [](gm_settings& s) { GM_SET(s.inet_id, "123456789"); }},
        {"invalid 9-byte id empties", "inet_id=123456789\ninet_id=012345678\n", [](gm_settings&) {}},
        {"9 bytes with a blank empties", "inet_id=123456789\ninet_id=1234 6789\n", [](gm_settings&) {}},
        {"other length skipped", "inet_id=123456789\ninet_id=1234567890\ninet_id=123 456 789\n",
         [](gm_settings& s) { GM_SET(s.inet_id, "123456789"); }},
        {"secret", "inet_secret=" + std::string(sample_secret()) + "\n",
         [](gm_settings& s) { GM_SET(s.inet_secret, sample_secret()); }},
        {"upper-case secret empties",
         "inet_secret=" + std::string(sample_secret()) + "\ninet_secret=" + secret_of('A') + "\n", [](gm_settings&) {}},
        {"short secret skipped",
         "inet_secret=" + std::string(sample_secret()) + "\ninet_secret=" + secret_of('a').substr(1) + "\n",
         [](gm_settings& s) { GM_SET(s.inet_secret, sample_secret()); }},
        {"name cut where a character starts", "camera_name=" + std::string(255, 'n') + u_e + std::string(43, 'z'),
         [](gm_settings& s) { GM_SET(s.camera_name, std::string(255, 'n')); }},
        {"name cut inside a character", "camera_name=" + std::string(254, 'n') + euro + std::string(43, 'z'),
         [](gm_settings& s) { GM_SET(s.camera_name, std::string(254, 'n')); }},
        {"camera id cut", "camera_id=" + std::string(600, 'k'),
         [](gm_settings& s) { GM_SET(s.camera_id, std::string(511, 'k')); }},
        {"server cut", "inet_server=" + std::string(300, 's'),
         [](gm_settings& s) { GM_SET(s.inet_server, std::string(255, 's')); }},
        {"remote entries",
         "remote=123456789||Kitchen\nremote=223456789|654321|Front|Door\nremote=323456789|12345|Bad pin\n"
         "remote=123 456 78|000000|Blanks\nremote=123456789|111111|Again\nremote=023456789||Zero\n"
         "remote=423456789|000000\nremote=523456789||" +
             std::string(80, 'r') + "\n",
         [](gm_settings& s) {
             s.remote_count = 3;
             GM_SET(s.remote[0].id, "123456789");
             GM_SET(s.remote[0].name, "Kitchen");
             GM_SET(s.remote[1].id, "223456789");
             GM_SET(s.remote[1].pin, "654321");
             GM_SET(s.remote[1].name, "Front|Door");
             GM_SET(s.remote[2].id, "523456789");
             GM_SET(s.remote[2].name, std::string(63, 'r'));
         }},
        {"remote value over 127 bytes", "remote=123456789||" + std::string(117, 'x'), [](gm_settings&) {}},
        {"remote value of 127 bytes", "remote=123456789||" + std::string(116, 'x'),
         [](gm_settings& s) {
             s.remote_count = 1;
             GM_SET(s.remote[0].id, "123456789");
             GM_SET(s.remote[0].name, std::string(63, 'x'));
         }},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        gm_settings want = defaults();
        c.expect(want);
        EXPECT_TRUE(same_settings(parsed(c.text), want));
    }
    gm_settings s;
    gm_settings_parse(&s, nullptr);
    EXPECT_TRUE(same_settings(s, defaults()));
}

TEST(SettingsParse, NineRemoteLinesKeepEight) {
    std::string text;
    for (int i = 1; i <= 9; ++i) text += "remote=" + std::string(9, static_cast<char>('0' + i)) + "||cam\n";
    gm_settings s = parsed(text);
    ASSERT_EQ(s.remote_count, 8);
    EXPECT_STREQ(s.remote[0].id, "111111111");
    EXPECT_STREQ(s.remote[7].id, "888888888");
}

TEST(SettingsNumbers, DoubleRules) {
    struct Case {
        std::string text;
        int ok;
        double value;
    };
    const Case cases[] = {
        {"1.5", 1, 1.5},
        {" 2", 1, 2},
        {"\t-0.25", 1, -0.25},
        {"+3", 1, 3},
        {"1e-320", 1, 1e-320},
        {"0", 1, 0},
        {"0x10", 1, 16},
        {"2 ", 0, 0},
        {"", 0, 0},
        {" ", 0, 0},
        {"1,5", 0, 0},
        {"inf", 0, 0},
        {"-infinity", 0, 0},
        {"nan", 0, 0},
        {"1e400", 0, 0},
        {"1.5x", 0, 0},
        {std::string(62, '0') + "7", 1, 7},  // 63 bytes
        {std::string(63, '0') + "7", 0, 0},  // 64 bytes
    };
    for (const Case& c : cases) {
        double d = -99;
        EXPECT_EQ(gm_settings_parse_double(c.text.data(), c.text.size(), &d), c.ok) << c.text;
        EXPECT_EQ(d, c.ok ? c.value : -99) << c.text;
    }
    // Only the given bytes count, not what follows them.
    double d = 0;
    EXPECT_EQ(gm_settings_parse_double("12junk", 2, &d), 1);
    EXPECT_EQ(d, 12);
}

TEST(SettingsNumbers, IntRules) {
    struct Case {
        std::string text;
        int ok;
        int value;
    };
    const Case cases[] = {
        {"7", 1, 7},
        {" -8", 1, -8},
        {"+9", 1, 9},
        {"2147483647", 1, 2147483647},
        {"-2147483648", 1, -2147483647 - 1},
        {"2147483648", 0, 0},
        {"-2147483649", 0, 0},
        {"99999999999999999999", 0, 0},
        {"1.0", 0, 0},
        {"0x10", 0, 0},
        {"", 0, 0},
        {"-", 0, 0},
        {"5 ", 0, 0},
        {std::string(30, '0') + "1", 1, 1},  // 31 bytes
        {std::string(31, '0') + "1", 0, 0},  // 32 bytes
    };
    for (const Case& c : cases) {
        int v = -99;
        EXPECT_EQ(gm_settings_parse_int(c.text.data(), c.text.size(), &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -99) << c.text;
    }
}

TEST(SettingsFormat, DefaultsGiveExactText) {
    EXPECT_EQ(sizeof kDefaultText - 1, 115u);
    EXPECT_EQ(formatted(defaults()), kDefaultText);
}

TEST(SettingsFormat, EveryLineInOrder) {
    gm_settings s = sample_record();
    s.on_top = 7;  // any non-zero writes 1
    GM_SET(s.camera_name, "line\r\nbreak");
    GM_SET(s.remote[1].name, "a\nb");
    EXPECT_EQ(formatted(s),
              "version=1\ncamera_id=id:123456789\ncamera_name=linebreak\nzoom=2.500000\ncenter_x=0.250000\n"
              "center_y=0.750000\nwindow_x=-1920\nwindow_y=40\nwindow_w=800\nwindow_h=600\non_top=1\n"
              "bar_side=right\nshare=1\nshare_pin=012345\nnet_pin=999999\ninet=1\ninet_id=987654321\n"
              "inet_secret=" +
                  std::string(sample_secret()) +
                  "\ninet_server=wss://signal.example.org\nremote=111111111||Front|Door\n"
                  "remote=222222222|654321|ab\n");
}

TEST(SettingsFormat, IdAndSecretOnlyTogether) {
    gm_settings s = defaults();
    GM_SET(s.inet_id, "123456789");
    EXPECT_EQ(formatted(s), kDefaultText);
    s.inet_id[0] = '\0';
    GM_SET(s.inet_secret, sample_secret());
    EXPECT_EQ(formatted(s), kDefaultText);
}

// A server of line breaks only writes nothing, which is what it reads back as.
TEST(SettingsFormat, ServerOfLineBreaksOnlyLeavesNoLine) {
    gm_settings s;
    gm_settings_parse(&s, "inet_server=\r\r");
    EXPECT_STREQ(s.inet_server, "\r");
    EXPECT_EQ(formatted(s), kDefaultText);
    GM_SET(s.inet_server, "\r\n\r");
    EXPECT_EQ(formatted(s), kDefaultText);
}

TEST(SettingsFormat, NeverMoreThanEightRemotes) {
    gm_settings s = defaults();
    for (int i = 0; i < GM_REMOTE_MAX; ++i) GM_SET(s.remote[i].id, std::string(9, static_cast<char>('1' + i)));
    s.remote_count = 12;
    std::string text = formatted(s);
    size_t lines = 0;
    for (size_t at = text.find("remote="); at != std::string::npos; at = text.find("remote=", at + 1)) ++lines;
    EXPECT_EQ(lines, 8u);
}

TEST(SettingsFormat, BoundedOutput) {
    gm_settings s = defaults();
    const size_t full = sizeof kDefaultText - 1;
    char buf[200];

    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(gm_settings_format(&s, buf, 0), full);
    EXPECT_EQ(buf[0], '#');

    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(gm_settings_format(&s, buf, 1), full);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');

    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(gm_settings_format(&s, buf, full), full);
    EXPECT_EQ(std::string(buf), std::string(kDefaultText, full - 1));
    EXPECT_EQ(buf[full], '#');

    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(gm_settings_format(&s, buf, full + 1), full);
    EXPECT_EQ(std::string(buf), kDefaultText);
}

TEST(SettingsFormat, PutLineDropsLineBreaksAndCounts) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    gm_text_writer w{buf, sizeof buf, 0};
    gm_settings_put_line(&w, "k=", "a\r\nb\n");
    EXPECT_EQ(w.len, 5u);
    gm_settings_put_line(&w, "key=", "value");
    EXPECT_EQ(w.len, 15u);
    EXPECT_EQ(std::string(buf, 7), "k=ab\nke");  // only cap - 1 bytes stored; the caller ends the text
    EXPECT_EQ(buf[7], '#');
}

TEST(SettingsFormat, RoundTrip) {
    gm_settings s = sample_record();
    EXPECT_TRUE(same_settings(parsed(formatted(s)), s));

    s.view = gm_view{3.0, 1.0 / 3.0, 0.5};  // only six decimals survive
    gm_settings back = parsed(formatted(s));
    EXPECT_EQ(back.view.zoom, 3.0);
    EXPECT_EQ(back.view.center_x, 0.333333);
    back.view = s.view;
    EXPECT_TRUE(same_settings(back, s));
}

// Finds or makes a locale whose decimal point is a comma; empty when neither works.
class CommaLocale : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
            if (use(name)) return;
        }
        // No comma locale installed: build a tiny one in a private folder.
        char tmpl[] = "/tmp/gm_locale_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        std::string src = dir_ + "/src";
        FILE* f = std::fopen(src.c_str(), "w");
        if (!f) return;
        std::fputs(
            "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\nLC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
            "grouping 3;3\nEND LC_NUMERIC\n",
            f);
        std::fclose(f);
        std::string cmd = "localedef -c -i " + src + " -f ANSI_X3.4-1968 " + dir_ + "/xx_COMMA >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == -1) return;
        setenv("LOCPATH", dir_.c_str(), 1);
        use("xx_COMMA");
    }
    void TearDown() override {
        setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    bool use(const char* name) {
        if (!setlocale(LC_ALL, name)) return false;
        if (std::strcmp(localeconv()->decimal_point, ",") == 0) return active_ = true;
        setlocale(LC_ALL, "C");
        return false;
    }
    bool active_ = false;
    std::string dir_;
};

TEST_F(CommaLocale, NumbersStayClassic) {
    if (!active_) GTEST_SKIP() << "no locale with a decimal comma could be had";
    char check[16];
    std::snprintf(check, sizeof check, "%.1f", 1.5);
    ASSERT_STREQ(check, "1,5");  // the process really is on a comma locale

    gm_settings s = parsed("zoom=1.5\ncenter_x=0.4\n");
    EXPECT_EQ(s.view.zoom, 1.5);
    EXPECT_EQ(s.view.center_x, 0.4);
    EXPECT_EQ(parsed("zoom=2,5\n").view.zoom, 1.0);

    std::string text = formatted(s);
    EXPECT_NE(text.find("zoom=1.500000\ncenter_x=0.400000\n"), std::string::npos) << text;
    std::snprintf(check, sizeof check, "%.1f", 1.5);
    EXPECT_STREQ(check, "1,5");  // the writer gave the thread its locale back
}

}  // namespace

#pragma once
// Field-by-field comparison and sample records for the settings tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "settings/settings.h"

inline testing::AssertionResult same_settings(const gm_settings& a, const gm_settings& b) {
#define GM_CMP_STR(f) \
    if (std::strcmp(a.f, b.f) != 0) return testing::AssertionFailure() << #f ": \"" << a.f << "\" vs \"" << b.f << "\""
#define GM_CMP(f) \
    if (!(a.f == b.f)) return testing::AssertionFailure() << #f ": " << a.f << " vs " << b.f
    GM_CMP_STR(camera_id);
    GM_CMP_STR(camera_name);
    GM_CMP(view.zoom);
    GM_CMP(view.center_x);
    GM_CMP(view.center_y);
    GM_CMP(window_valid);
    GM_CMP(window_x);
    GM_CMP(window_y);
    GM_CMP(window_w);
    GM_CMP(window_h);
    GM_CMP(on_top);
    GM_CMP(bar_side);
    GM_CMP(share);
    GM_CMP_STR(share_pin);
    GM_CMP_STR(net_pin);
    GM_CMP(inet);
    GM_CMP_STR(inet_id);
    GM_CMP_STR(inet_secret);
    GM_CMP_STR(inet_server);
    GM_CMP(remote_count);
    for (int i = 0; i < a.remote_count && i < GM_REMOTE_MAX; ++i) {
        GM_CMP_STR(remote[i].id);
        GM_CMP_STR(remote[i].pin);
        GM_CMP_STR(remote[i].name);
    }
#undef GM_CMP_STR
#undef GM_CMP
    return testing::AssertionSuccess();
}

inline void set_text(char* field, size_t size, const std::string& v) {
    ASSERT_LT(v.size(), size);
    std::memcpy(field, v.c_str(), v.size() + 1);
}
#define GM_SET(field, v) set_text(field, sizeof(field), v)

inline const char* sample_secret() { return "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"; }

// A record that keeps every invariant and uses every line of the text.
inline gm_settings sample_record() {
    gm_settings s;
    gm_settings_defaults(&s);
    GM_SET(s.camera_id, "id:123456789");
    GM_SET(s.camera_name, "Kamera \xc3\xbc=1");
    s.view = gm_view{2.5, 0.25, 0.75};
    s.window_valid = 1;
    s.window_x = -1920;
    s.window_y = 40;
    s.window_w = 800;
    s.window_h = 600;
    s.on_top = 0;
    s.bar_side = 1;
    s.share = 1;
    GM_SET(s.share_pin, "012345");
    GM_SET(s.net_pin, "999999");
    s.inet = 1;
    GM_SET(s.inet_id, "987654321");
    GM_SET(s.inet_secret, sample_secret());
    GM_SET(s.inet_server, "wss://signal.example.org");
    s.remote_count = 2;
    GM_SET(s.remote[0].id, "111111111");
    GM_SET(s.remote[0].pin, "");
    GM_SET(s.remote[0].name, "Front|Door");
    GM_SET(s.remote[1].id, "222222222");
    GM_SET(s.remote[1].pin, "654321");
    GM_SET(s.remote[1].name, "");
    return s;
}

// Every text field and the remote list at their limits.
inline gm_settings largest_record() {
    gm_settings s = sample_record();
    GM_SET(s.camera_id, std::string(511, 'i'));
    GM_SET(s.camera_name, std::string(255, 'n'));
    GM_SET(s.inet_server, std::string(255, 'v'));
    s.view = gm_view{20, 0.975, 0.025};
    s.window_x = s.window_y = -2147483647 - 1;
    s.window_w = s.window_h = 2147483647;
    s.remote_count = GM_REMOTE_MAX;
    for (int i = 0; i < GM_REMOTE_MAX; ++i) {
        GM_SET(s.remote[i].id, std::string(9, static_cast<char>('1' + i)));
        GM_SET(s.remote[i].pin, "123456");
        GM_SET(s.remote[i].name, std::string(63, 'm'));
    }
    return s;
}

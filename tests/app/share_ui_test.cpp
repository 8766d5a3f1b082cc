#include "app/share_ui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/frame_store.h"
#include "common/messages.h"
#include "common/status.h"
#include "tests/app/fake_winsys.h"
#include "tests/app/ui_fixture.h"

namespace {

// The sharing controller as the window sees it, recording each call.
class FakeShare : public gm_ui_share {
public:
    struct Start {
        std::string camera;  // "" for a stop
        std::string pin;
    };
    std::vector<Start> starts;
    std::vector<std::string> inet_ids;  // "-" for internet off
    std::vector<std::string> log;
    gm_window inited = nullptr;
    int start_result = 1;
    int lan = 0, direct = 0, relay = 0;
    int pins = 0;
    int identities = 0;

    int init(gm_window window) override {
        inited = window;
        log.push_back("init");
        return 1;
    }
    int start(const char* camera, const char* pin) override {
        starts.push_back({camera ? camera : "", pin ? pin : ""});
        return camera && camera[0] ? start_result : 1;
    }
    void inet_config(const char*, const char* id, const char*) override { inet_ids.push_back(id ? id : "-"); }
    void shutdown() override { log.push_back("shutdown"); }
    void counts(int* l, int* d, int* r) override {
        *l = lan;
        *d = direct;
        *r = relay;
    }
    void new_pin(char out[7]) override {
        std::snprintf(out, 7, "%06u", (111111u * static_cast<unsigned>(++pins)) % 1000000u);
    }
    void new_identity(char id[10], char secret[65]) override {
        ++identities;
        std::snprintf(id, 10, "123456789");
        std::memset(secret, 'a', 64);
        secret[64] = '\0';
    }
};

class LoggingCapture : public FakeCapture {
public:
    std::vector<std::string>* log = nullptr;
    void stop() override {
        FakeCapture::stop();
        if (log) log->push_back("capture stop");
    }
};

class ShareUiTest : public UiFixture<LoggingCapture> {
protected:
    ShareUiTest() : UiFixture("gm_share_ui_test_") {}
    void SetUp() override {
        UiFixture::SetUp();
        cam_.plug("/dev/video0", "Desk Cam");
        cam_.log = &share_.log;
    }
    void attach() override { ui_.share = &share_; }
    void camera_status(uint64_t code) {
        gm_post_message(q_, GM_WM_CAMERA_STATUS, code, 0);
        drain();
    }
    // Sharing on with a known PIN and this PC's camera showing its picture.
    void playing(int inet = 0) {
        s_.share = 1;
        s_.inet = inet;
        std::snprintf(s_.share_pin, sizeof s_.share_pin, "424242");
        if (inet) {
            std::snprintf(s_.inet_id, sizeof s_.inet_id, "987654321");
            std::memset(s_.inet_secret, 'b', 64);
        }
        create();
        camera_status(1);
        ws_.timers.erase(GM_TIMER_SAVE);
    }

    FakeShare share_;
};

TEST(ShareLabel, TextForms) {
    struct Case {
        int share;
        const char* pin;
        const char* id;
        const char* status;
        int shown;
        const char* text;
    } cases[] = {
        {1, "123456", nullptr, nullptr, 1, "PIN 123456"},
        {1, "123456", "", "3 watching", 1, "PIN 123456"},
        {1, "123456", "123 456 789", nullptr, 1, "ID 123 456 789 \xC2\xB7 PIN 123456"},
        {1, "123456", "123 456 789", "", 1, "ID 123 456 789 \xC2\xB7 PIN 123456"},
        {1, "123456", "123 456 789", "offline", 1, "ID 123 456 789 (offline) \xC2\xB7 PIN 123456"},
        // Sharing on with no PIN yet: the button is checked, the label stays hidden.
        {1, "", "123 456 789", nullptr, 0, "PIN "},
        {0, "123456", "123 456 789", "connecting", 0, "PIN "},
    };
    for (const Case& c : cases) {
        char out[96];
        EXPECT_EQ(gm_share_label_text(c.share, c.pin, c.id, c.status, out, sizeof out), c.shown) << c.text;
        EXPECT_STREQ(out, c.text);
    }
    char small[8];
    gm_share_label_text(1, "123456", "123 456 789", nullptr, small, sizeof small);
    EXPECT_STREQ(small, "ID 123 ");
    // Room up to the first byte of the middle dot: the dot goes whole.
    char at_dot[17];
    gm_share_label_text(1, "123456", "123 456 789", nullptr, at_dot, sizeof at_dot);
    EXPECT_STREQ(at_dot, "ID 123 456 789 ");
}

TEST_F(ShareUiTest, RuleRunsOnlyWhileThisPcsCameraPlays) {
    struct Case {
        int share;
        int remote;
        gm_video_state state;
        const char* camera;
        bool runs;
    } cases[] = {
        {1, 0, GM_VS_PLAYING, "Desk Cam", true},   {0, 0, GM_VS_PLAYING, "Desk Cam", false},
        {1, 1, GM_VS_PLAYING, "Desk Cam", false},  {1, 0, GM_VS_PLAYING, "", false},
        {1, 0, GM_VS_STARTING, "Desk Cam", false}, {1, 0, GM_VS_FAILED, "Desk Cam", false},
        {1, 0, GM_VS_WAITING, "Desk Cam", false},  {1, 0, GM_VS_CONNECTING, "Desk Cam", false},
    };
    std::snprintf(s_.share_pin, sizeof s_.share_pin, "424242");
    create();
    for (const Case& c : cases) {
        s_.share = c.share;
        ui_.source_is_remote = c.remote;
        std::snprintf(s_.camera_name, sizeof s_.camera_name, "%s", c.camera);
        share_.starts.clear();
        gm_ui_set_video_state(&ui_, c.state);
        ASSERT_EQ(share_.starts.size(), 1u);
        EXPECT_EQ(share_.starts[0].camera, c.runs ? c.camera : "") << c.state << " remote " << c.remote;
        EXPECT_EQ(share_.starts[0].pin, "424242");
    }
}

TEST_F(ShareUiTest, CameraErrorStopsSharingAndThePictureRestartsItUnderTheSamePin) {
    playing();
    ASSERT_FALSE(share_.starts.empty());
    EXPECT_EQ(share_.starts.back().camera, "Desk Cam");
    camera_status(4);  // failed
    EXPECT_EQ(share_.starts.back().camera, "");
    ws_.fire(&ui_, GM_TIMER_RETRY);
    camera_status(1);
    EXPECT_EQ(share_.starts.back().camera, "Desk Cam");
    EXPECT_EQ(share_.starts.back().pin, "424242");
    EXPECT_EQ(ws_.pin_label, "PIN 424242");
}

TEST_F(ShareUiTest, CreateMakesMissingPinAndIdentityWithoutSaveTimerAndDestroyShutsDownLast) {
    s_.share = 1;
    s_.inet = 1;
    // The saved camera is the one plugged in, so opening it starts no save timer either.
    std::snprintf(s_.camera_id, sizeof s_.camera_id, "/dev/video0");
    std::snprintf(s_.camera_name, sizeof s_.camera_name, "Desk Cam");
    create();
    EXPECT_EQ(share_.inited, q_);
    EXPECT_EQ(std::strlen(s_.share_pin), 6u);
    EXPECT_STREQ(s_.inet_id, "123456789");
    EXPECT_EQ(std::strlen(s_.inet_secret), 64u);
    EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), 0u);
    EXPECT_EQ(ws_.share_checked, 1);
    EXPECT_EQ(ws_.pin_label, std::string("ID 123 456 789 \xC2\xB7 PIN ") + s_.share_pin);
    EXPECT_EQ(ws_.checks[GM_MENU_SHARE_INTERNET], 1);

    share_.log.clear();
    gm_ui_destroy(&ui_);
    ASSERT_FALSE(share_.log.empty());
    EXPECT_EQ(share_.log.back(), "shutdown");
    EXPECT_EQ(share_.log.front(), "capture stop");
}

TEST_F(ShareUiTest, CreateWithSharingOffMakesNothing) {
    s_.inet = 0;
    create();
    EXPECT_STREQ(s_.share_pin, "");
    EXPECT_STREQ(s_.inet_id, "");
    EXPECT_EQ(ws_.share_checked, 0);
    EXPECT_EQ(ws_.pin_label_shown, 0);
}

TEST_F(ShareUiTest, ModesAndTheContextMenuItem) {
    create();
    camera_status(1);
    s_.inet = 0;
    // Mode 2 from nothing: PIN, ID and secret are made, and the label shows the ID.
    gm_ui_set_share_mode(&ui_, GM_SHARE_MODE_INET);
    EXPECT_EQ(s_.share, 1);
    EXPECT_EQ(s_.inet, 1);
    EXPECT_EQ(std::strlen(s_.share_pin), 6u);
    EXPECT_STREQ(s_.inet_id, "123456789");
    EXPECT_EQ(ws_.checks[GM_MENU_SHARE_INTERNET], 1);
    EXPECT_EQ(ws_.pin_label, std::string("ID 123 456 789 \xC2\xB7 PIN ") + s_.share_pin);
    EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), 1u);
    EXPECT_EQ(share_.starts.back().camera, "Desk Cam");
    EXPECT_EQ(share_.inet_ids.back(), "123456789");

    // Off keeps the internet choice; the context menu item then turns both parts on.
    gm_ui_set_share_mode(&ui_, GM_SHARE_MODE_OFF);
    EXPECT_EQ(s_.share, 0);
    EXPECT_EQ(s_.inet, 1);
    EXPECT_EQ(ws_.checks[GM_MENU_SHARE_INTERNET], 0);
    EXPECT_EQ(ws_.pin_label_shown, 0);
    EXPECT_EQ(ws_.share_checked, 0);
    EXPECT_EQ(share_.starts.back().camera, "");
    const std::string pin = s_.share_pin;
    gm_ui_menu_command(&ui_, GM_MENU_SHARE_INTERNET);
    EXPECT_EQ(gm_ui_share_mode(&ui_), GM_SHARE_MODE_INET);
    EXPECT_EQ(s_.share_pin, pin);  // an existing PIN stays
    EXPECT_EQ(ws_.checks[GM_MENU_SHARE_INTERNET], 1);

    // With both on, the same item turns the internet part off.
    gm_ui_menu_command(&ui_, GM_MENU_SHARE_INTERNET);
    EXPECT_EQ(gm_ui_share_mode(&ui_), GM_SHARE_MODE_LAN);
    EXPECT_EQ(ws_.checks[GM_MENU_SHARE_INTERNET], 0);
    EXPECT_EQ(ws_.pin_label, "PIN " + pin);
    EXPECT_EQ(share_.inet_ids.back(), "-");
    EXPECT_EQ(share_.starts.back().camera, "Desk Cam");
}

TEST_F(ShareUiTest, NewPinFromEveryPlaceRestartsWithIt) {
    playing();
    for (int place = 0; place < 3; ++place) {
        const std::string old = s_.share_pin;
        ws_.timers.erase(GM_TIMER_SAVE);
        if (place == 0) gm_ui_command(&ui_, GM_ID_NEW_PIN);
        if (place == 1) gm_ui_menu_command(&ui_, GM_MENU_NEW_PIN);
        if (place == 2) {
            ws_.menu_answer = GM_SHARE_ITEM_NEW_PIN;
            gm_ui_command(&ui_, GM_ID_SHARE);
        }
        EXPECT_NE(s_.share_pin, old) << place;
        EXPECT_EQ(share_.starts.back().pin, s_.share_pin);
        EXPECT_EQ(share_.starts.back().camera, "Desk Cam");
        EXPECT_EQ(ws_.pin_label, std::string("PIN ") + s_.share_pin);
        EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), 1u);
    }
    // Made even while sharing is off; nothing starts.
    gm_ui_set_share_mode(&ui_, GM_SHARE_MODE_OFF);
    const std::string old = s_.share_pin;
    gm_ui_command(&ui_, GM_ID_NEW_PIN);
    EXPECT_NE(s_.share_pin, old);
    EXPECT_EQ(share_.starts.back().camera, "");
    EXPECT_EQ(ws_.pin_label_shown, 0);
}

TEST_F(ShareUiTest, FailedStartTurnsSharingOffWithTheWarning) {
    create();
    camera_status(1);
    share_.start_result = 0;
    ws_.timers.erase(GM_TIMER_SAVE);
    ws_.menu_answer = GM_SHARE_ITEM_LAN;
    gm_ui_command(&ui_, GM_ID_SHARE);
    ASSERT_EQ(ws_.boxes.size(), 1u);
    EXPECT_EQ(ws_.boxes[0], "Sharing could not start: no network port is free.");
    EXPECT_EQ(s_.share, 0);
    EXPECT_EQ(ws_.share_checked, 0);
    EXPECT_EQ(ws_.pin_label_shown, 0);
    EXPECT_EQ(ui_.inet_state, 0);
    // The share mode's own save timer writes share=0.
    EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), 1u);

    // A later state change with sharing off tries nothing and warns no more.
    camera_status(1);
    EXPECT_EQ(ws_.boxes.size(), 1u);
}

TEST_F(ShareUiTest, MenuLinesFollowTheState) {
    create();
    gm_ui_command(&ui_, GM_ID_SHARE);
    EXPECT_EQ(ws_.menu_info, std::vector<std::string>{"Not sharing"});
    EXPECT_EQ(ws_.menu_mode, 0);
    EXPECT_EQ(ws_.menu_new_pin_enabled, 0);

    s_.share = 1;
    std::snprintf(s_.share_pin, sizeof s_.share_pin, "424242");
    gm_ui_command(&ui_, GM_ID_SHARE);  // the camera has not started yet
    EXPECT_EQ(ws_.menu_info, std::vector<std::string>{"Sharing starts when this PC shows its own camera"});
    EXPECT_EQ(ws_.menu_mode, 1);
    EXPECT_EQ(ws_.menu_new_pin_enabled, 1);

    camera_status(1);
    share_.lan = 3;
    gm_ui_command(&ui_, GM_ID_SHARE);
    EXPECT_EQ(ws_.menu_info, std::vector<std::string>{"On this network: PIN 424242 \xC2\xB7 3 watching"});

    s_.inet = 1;
    std::snprintf(s_.inet_id, sizeof s_.inet_id, "987654321");
    struct Case {
        int state;
        int direct, relay;
        const char* status;
        const char* viewers;
    } cases[] = {
        {2, 2, 1, "Internet: online \xC2\xB7 ID 987 654 321", "Over the internet: 3 watching (2 direct, 1 via relay)"},
        {3, 0, 0, "Internet: offline, can\xE2\x80\x99t reach the server (retrying)",
         "Over the internet: nobody watching"},
        {1, 0, 0, "Internet: connecting\xE2\x80\xA6", "Over the internet: nobody watching"},
        {0, 0, 1, "Internet: connecting\xE2\x80\xA6", "Over the internet: 1 watching (0 direct, 1 via relay)"},
    };
    for (const Case& c : cases) {
        ui_.inet_state = c.state;
        share_.direct = c.direct;
        share_.relay = c.relay;
        gm_ui_command(&ui_, GM_ID_SHARE);
        ASSERT_EQ(ws_.menu_info.size(), 3u);
        EXPECT_EQ(ws_.menu_info[1], c.status);
        EXPECT_EQ(ws_.menu_info[2], c.viewers);
        EXPECT_EQ(ws_.menu_mode, 2);
    }
}

TEST_F(ShareUiTest, MenuCurrentModeOrCancelChangesNothingButRefreshesTheButton) {
    playing();
    const size_t starts = share_.starts.size();
    for (int answer : {0, GM_SHARE_ITEM_LAN}) {
        ws_.share_checked = -1;  // as a click may have toggled it
        ws_.menu_answer = answer;
        gm_ui_command(&ui_, GM_ID_SHARE);
        EXPECT_EQ(share_.starts.size(), starts);
        EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), 0u);
        EXPECT_EQ(ws_.share_checked, 1);
    }
    ws_.menu_answer = GM_SHARE_ITEM_OFF;
    gm_ui_command(&ui_, GM_ID_SHARE);
    EXPECT_EQ(s_.share, 0);
    EXPECT_EQ(share_.starts.back().camera, "");
    // "New PIN" is grayed while not sharing; an answer of it anyway changes nothing.
    const std::string pin = s_.share_pin;
    ws_.menu_answer = GM_SHARE_ITEM_NEW_PIN;
    gm_ui_command(&ui_, GM_ID_SHARE);
    EXPECT_EQ(s_.share_pin, pin);
}

TEST_F(ShareUiTest, InternetCountsResetWhenTheHostCannotRun) {
    playing(1);
    ui_.inet_state = 2;
    ui_.inet_viewers = 4;
    gm_ui_apply_sharing(&ui_);
    EXPECT_EQ(ui_.inet_viewers, 4);  // the host runs: its counts stay
    ui_.source_is_remote = 1;
    gm_ui_apply_sharing(&ui_);
    EXPECT_EQ(ui_.inet_viewers, 0);
    EXPECT_EQ(ui_.inet_state, 0);
}

TEST_F(ShareUiTest, HostReportsUpdateStateAndATakenIdGetsANewIdentity) {
    playing(1);
    gm_post_message(q_, GM_WM_SHARE_STATUS, GM_SHARE_ONLINE, 3);
    drain();
    EXPECT_EQ(ui_.inet_state, GM_SHARE_ONLINE);
    EXPECT_EQ(ui_.inet_viewers, 3);
    EXPECT_NE(ws_.pin_label.find("3 watching"), std::string::npos) << ws_.pin_label;
    EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), 0u);

    share_.inet_ids.clear();
    gm_post_message(q_, GM_WM_SHARE_STATUS, GM_SHARE_TAKEN, 0);
    drain();
    EXPECT_EQ(share_.identities, 1);
    EXPECT_STREQ(s_.inet_id, "123456789");
    EXPECT_EQ(std::string(s_.inet_secret), std::string(64, 'a'));
    ASSERT_FALSE(share_.inet_ids.empty());
    EXPECT_EQ(share_.inet_ids.back(), "123456789");  // the host got the new identity
    EXPECT_EQ(ui_.inet_state, 0);
    EXPECT_EQ(ui_.inet_viewers, 0);
    EXPECT_NE(ws_.pin_label.find("123 456 789"), std::string::npos) << ws_.pin_label;
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_SAVE));
    const std::string file = saved_file();
    EXPECT_NE(file.find("inet_id=123456789\n"), std::string::npos);
    EXPECT_NE(file.find(std::string("inet_secret=") + std::string(64, 'a') + "\n"), std::string::npos);

    // Without internet sharing the reports are ignored.
    s_.inet = 0;
    gm_post_message(q_, GM_WM_SHARE_STATUS, GM_SHARE_TAKEN, 0);
    gm_post_message(q_, GM_WM_SHARE_STATUS, GM_SHARE_ONLINE, 5);
    drain();
    EXPECT_EQ(share_.identities, 1);
    EXPECT_EQ(ui_.inet_viewers, 0);
}

TEST_F(ShareUiTest, CoreWithoutControllerStillShowsTheLabel) {
    s_.share = 1;
    std::snprintf(s_.share_pin, sizeof s_.share_pin, "424242");
    gm_ui_init(&ui_, &s_, &ws_, &cam_, &net_, q_, 96);
    gm_ui_create(&ui_);
    camera_status(1);
    EXPECT_EQ(ws_.pin_label, "PIN 424242");
    gm_ui_destroy(&ui_);
}

}  // namespace

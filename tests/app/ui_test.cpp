#include "app/ui.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/frame_store.h"
#include "common/messages.h"
#include "tests/app/fake_winsys.h"
#include "tests/app/ui_fixture.h"

namespace {

class UiTest : public UiFixture<> {
protected:
    UiTest() : UiFixture("gm_ui_test_") {}
    void status(uint64_t code, int64_t hr = 0) {
        gm_post_message(q_, GM_WM_CAMERA_STATUS, code, hr);
        drain();
    }
    void publish(int w, int h) {
        ASSERT_NE(gm_frames_begin_write(w, h), nullptr);
        gm_frames_end_write(1);
    }
};

TEST_F(UiTest, NoCameraThenPluggedInOpensItAndSavesIt) {
    create();
    EXPECT_EQ(ui_.video_state, GM_VS_NO_CAMERA);
    EXPECT_EQ(text(), "No camera found. Plug one in.");
    EXPECT_EQ(ws_.timers[GM_TIMER_RETRY], 3000);
    EXPECT_TRUE(cam_.starts.empty());
    EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), 0u);
    EXPECT_EQ(cam_.watched, q_);

    cam_.plug("/dev/video0", "Desk Cam");
    gm_post_message(q_, GM_WM_DEVICE_CHANGE, 0x8000, 0);
    drain();
    EXPECT_EQ(ws_.timers[GM_TIMER_DEVICES], 1000);
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_DEVICES));
    ASSERT_EQ(cam_.starts.size(), 1u);
    EXPECT_EQ(cam_.starts[0], "/dev/video0");
    EXPECT_EQ(ui_.video_state, GM_VS_STARTING);
    EXPECT_EQ(text(), "");
    EXPECT_STREQ(s_.camera_id, "/dev/video0");
    EXPECT_STREQ(s_.camera_name, "Desk Cam");
    EXPECT_EQ(ws_.selected, 0);

    status(1);
    EXPECT_EQ(ui_.video_state, GM_VS_PLAYING);
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_SAVE));
    EXPECT_NE(saved_file().find("camera_id=/dev/video0\ncamera_name=Desk Cam\n"), std::string::npos);
}

TEST_F(UiTest, SourceChoiceAtStart) {
    struct Case {
        const char* saved_id;
        const char* saved_name;
        const char* want_start;  // null: nothing opened
        bool want_save;
    };
    const Case cases[] = {
        {"", "", "/dev/a", true},              // nothing saved: the first camera
        {"/dev/b", "Back", "/dev/b", false},   // found by key, nothing to save
        {"/dev/old", "Back", "/dev/b", true},  // path changed, found by name, new path saved
        {"/dev/gone", "Gone Cam", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved_id);
        ws_ = FakeWinsys();
        cam_ = FakeCapture();
        gm_settings_defaults(&s_);
        std::snprintf(s_.camera_id, sizeof s_.camera_id, "%s", c.saved_id);
        std::snprintf(s_.camera_name, sizeof s_.camera_name, "%s", c.saved_name);
        cam_.plug("/dev/a", "Front");
        cam_.plug("/dev/b", "Back");
        create();
        if (c.want_start) {
            ASSERT_EQ(cam_.starts.size(), 1u);
            EXPECT_EQ(cam_.starts[0], c.want_start);
            EXPECT_STREQ(s_.camera_id, c.want_start);
            EXPECT_EQ(ws_.timers.count(GM_TIMER_RETRY), 0u);
        } else {
            EXPECT_TRUE(cam_.starts.empty());
            EXPECT_EQ(ui_.video_state, GM_VS_WAITING);
            EXPECT_EQ(text(), "Waiting for Gone Cam\xE2\x80\xA6");
            ASSERT_EQ(ws_.cameras.size(), 4u);
            EXPECT_EQ(ws_.cameras[2], "Connect by ID\xE2\x80\xA6");
            EXPECT_EQ(ws_.cameras[3], "Gone Cam (disconnected)");
            EXPECT_EQ(ws_.timers[GM_TIMER_RETRY], 3000);
        }
        EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), c.want_save ? 1u : 0u);
    }
}

TEST_F(UiTest, WaitingCameraComesBackOnRetry) {
    std::snprintf(s_.camera_id, sizeof s_.camera_id, "/dev/v1");
    std::snprintf(s_.camera_name, sizeof s_.camera_name, "Cam");
    create();
    EXPECT_EQ(ui_.video_state, GM_VS_WAITING);
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_RETRY));
    EXPECT_EQ(ws_.timers[GM_TIMER_RETRY], 3000);  // still looking
    cam_.plug("/dev/v1", "Cam");
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_RETRY));
    ASSERT_EQ(cam_.starts.size(), 1u);
    // The waiting text stays until the camera reports.
    EXPECT_EQ(ui_.video_state, GM_VS_WAITING);
    EXPECT_EQ(ws_.timers.count(GM_TIMER_RETRY), 0u);
    EXPECT_EQ(ws_.selected, 0);
    status(1);
    EXPECT_EQ(ui_.video_state, GM_VS_PLAYING);
}

TEST_F(UiTest, CameraStatusesBecomeStatesAndRetries) {
    struct Case {
        uint64_t code;
        int64_t hr;
        gm_video_state state;
        const char* text;
    };
    const Case cases[] = {
        {2, static_cast<int32_t>(0x80070005u), GM_VS_ACCESS_OFF, "Camera access is off for Glimmora."},
        {3, static_cast<int32_t>(0x80070020u), GM_VS_IN_USE, "Desk is in use by another app. Retrying\xE2\x80\xA6"},
        {4, static_cast<int32_t>(0x80070000u), GM_VS_FAILED, "Desk failed (0x80070000). Retrying\xE2\x80\xA6"},
        {9, 13, GM_VS_FAILED, "Desk failed (0x0000000D). Retrying\xE2\x80\xA6"},
        {5, static_cast<int32_t>(0xC00D3EA2u), GM_VS_WAITING, "Waiting for Desk\xE2\x80\xA6"},
    };
    cam_.plug("/dev/v0", "Desk");
    create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        status(1);
        ASSERT_EQ(ui_.video_state, GM_VS_PLAYING);
        const int stops = cam_.stops;
        const size_t starts = cam_.starts.size();
        ws_.timers.erase(GM_TIMER_RETRY);
        ws_.title = "changed";
        status(c.code, c.hr);
        EXPECT_EQ(ui_.video_state, c.state);
        EXPECT_EQ(text(), c.text);
        EXPECT_EQ(cam_.stops, stops + 1);
        EXPECT_EQ(ui_.source_active, 0);
        EXPECT_EQ(ws_.title, "Glimmora");
        EXPECT_EQ(ws_.timers[GM_TIMER_RETRY], 3000);
        // The retry reopens the camera and keeps the error text on screen meanwhile.
        ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_RETRY));
        EXPECT_EQ(cam_.starts.size(), starts + 1);
        EXPECT_EQ(ui_.video_state, c.state);
        EXPECT_EQ(ui_.source_active, 1);
    }
}

TEST_F(UiTest, ActionButtonFollowsTheState) {
    cam_.plug("/dev/v0", "Desk");
    create();
    EXPECT_EQ(ws_.action_shown, 0);
    status(2, static_cast<int32_t>(0x80070005u));
    EXPECT_EQ(ws_.action_shown, 1);
    EXPECT_EQ(ws_.action_text, "Open Camera Settings");
    gm_ui_command(&ui_, GM_ID_ACTION);
    EXPECT_EQ(ws_.privacy_opened, 1);
    status(1);
    EXPECT_EQ(ws_.action_shown, 0);

    ws_.privacy = 0;  // a desktop without a privacy page: no button that leads nowhere
    status(2, static_cast<int32_t>(0x80070005u));
    EXPECT_EQ(ws_.action_shown, 0);
}

TEST_F(UiTest, StaleStatusOfAStoppedCameraNeverReachesTheNewOne) {
    cam_.plug("/dev/a", "Front");
    cam_.plug("/dev/b", "Back");
    create();
    status(1);
    // The old camera's thread fails just as the user picks the other one.
    gm_post_message(q_, GM_WM_CAMERA_STATUS, 5, static_cast<int32_t>(0xC00D3EA2u));
    ws_.selected = 1;
    gm_ui_command(&ui_, GM_ID_CAMERA_COMBO);
    ASSERT_EQ(cam_.starts.back(), "/dev/b");
    drain();
    EXPECT_EQ(ui_.video_state, GM_VS_STARTING);
    EXPECT_EQ(ui_.source_active, 1);
    EXPECT_EQ(ws_.timers.count(GM_TIMER_RETRY), 0u);
    status(1);
    EXPECT_EQ(ui_.video_state, GM_VS_PLAYING);
}

TEST_F(UiTest, ChoosingInTheList) {
    cam_.plug("/dev/a", "Front");
    cam_.plug("/dev/b", "Back");
    create();
    status(1);
    gm_ui_command(&ui_, GM_ID_ZOOM_IN);
    ASSERT_EQ(ws_.bar_zoom, 150);

    ws_.selected = 0;  // the camera already playing: nothing restarts
    gm_ui_command(&ui_, GM_ID_CAMERA_COMBO);
    EXPECT_EQ(cam_.starts.size(), 1u);
    EXPECT_EQ(s_.view.zoom, 1.5);

    ws_.selected = 1;  // another camera: stop, view reset, open, saved
    ws_.timers.clear();
    gm_ui_command(&ui_, GM_ID_CAMERA_COMBO);
    EXPECT_EQ(cam_.stops, 1);
    EXPECT_EQ(cam_.starts.back(), "/dev/b");
    EXPECT_EQ(s_.view.zoom, 1.0);
    EXPECT_EQ(ws_.bar_zoom, 100);
    EXPECT_EQ(ui_.video_state, GM_VS_STARTING);
    EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), 1u);

    // The disconnected entry does nothing.
    cam_.devices.erase(cam_.devices.begin() + 1);
    status(5, static_cast<int32_t>(0xC00D3EA2u));
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_RETRY));
    ASSERT_EQ(ws_.cameras.back(), "Back (disconnected)");
    const size_t starts = cam_.starts.size();
    gm_ui_command(&ui_, GM_ID_CAMERA_COMBO);
    EXPECT_EQ(cam_.starts.size(), starts);
}

TEST_F(UiTest, SaveTimerTriggers) {
    cam_.plug("/dev/a", "Front");
    std::snprintf(s_.camera_id, sizeof s_.camera_id, "/dev/a");
    std::snprintf(s_.camera_name, sizeof s_.camera_name, "Front");
    create();
    status(1);
    EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), 0u);  // nothing changed at start

    struct Step {
        const char* what;
        void (*act)(gm_ui*, FakeWinsys*);
        bool saves;
    };
    const Step steps[] = {
        {"zoom in", [](gm_ui* u, FakeWinsys*) { gm_ui_command(u, GM_ID_ZOOM_IN); }, true},
        {"on top", [](gm_ui* u, FakeWinsys*) { gm_ui_command(u, GM_ID_ON_TOP); }, true},
        {"bar side", [](gm_ui* u, FakeWinsys*) { gm_ui_menu_command(u, GM_MENU_BAR_SIDE); }, true},
        {"window moved",
         [](gm_ui* u, FakeWinsys* w) {
             w->outer.x += 10;
             gm_ui_remember_window(u);
         },
         true},
        {"window same", [](gm_ui* u, FakeWinsys*) { gm_ui_remember_window(u); }, false},
        {"maximised",
         [](gm_ui* u, FakeWinsys* w) {
             w->zoomed = 1;
             w->outer.x += 5;
             gm_ui_remember_window(u);
             w->zoomed = 0;
             w->outer.x -= 5;
         },
         false},
        {"new frame",
         [](gm_ui* u, FakeWinsys*) {
             gm_ui_handle_message(u, {GM_WM_NEW_FRAME, 0, 0});
         },
         false},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        ws_.timers.erase(GM_TIMER_SAVE);
        st.act(&ui_, &ws_);
        EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), st.saves ? 1u : 0u);
    }
    EXPECT_EQ(s_.on_top, 0);
    EXPECT_EQ(ws_.keep_above, 0);
    EXPECT_EQ(ws_.bar_on_top, 0);
    EXPECT_EQ(s_.bar_side, 1);
    EXPECT_EQ(ws_.checks[GM_MENU_BAR_SIDE], 1);
    EXPECT_EQ(ws_.last_right_side, 1);
    EXPECT_EQ(s_.window_x, 110);
    EXPECT_EQ(s_.window_valid, 1);

    // Closing saves at once, without waiting for the timer, and stops the camera.
    gm_ui_destroy(&ui_);
    EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), 0u);
    EXPECT_EQ(cam_.stops, 1);
    const std::string file = saved_file();
    EXPECT_NE(file.find("zoom=1.500000\n"), std::string::npos);
    EXPECT_NE(file.find("window_x=110\n"), std::string::npos);
    EXPECT_NE(file.find("on_top=0\n"), std::string::npos);
    EXPECT_NE(file.find("bar_side=right\n"), std::string::npos);
}

int command_for(gm_key key, int shift) {
    for (const gm_accel& a : gm_accelerators)
        if (a.key == key && a.shift == shift) return a.command;
    return -1;
}

TEST_F(UiTest, AcceleratorsDriveZoomAndOnTop) {
    cam_.plug("/dev/a", "Front");
    create();
    status(1);
    struct Case {
        gm_key key;
        int shift;
        int percent;
    };
    // Each key from a known start: reset, then zoom in once (150%).
    const Case cases[] = {{GM_KEY_PLUS, 0, 225},  {GM_KEY_PLUS, 1, 225},        {GM_KEY_KP_ADD, 0, 225},
                          {GM_KEY_MINUS, 0, 100}, {GM_KEY_KP_SUBTRACT, 0, 100}, {GM_KEY_0, 0, 100},
                          {GM_KEY_KP_0, 0, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.key));
        gm_ui_command(&ui_, GM_ID_ZOOM_RESET);
        gm_ui_command(&ui_, GM_ID_ZOOM_IN);
        const int cmd = command_for(c.key, c.shift);
        ASSERT_NE(cmd, -1);
        gm_ui_command(&ui_, cmd);
        EXPECT_EQ(ws_.bar_zoom, c.percent);
    }
    EXPECT_EQ(command_for(GM_KEY_T, 0), GM_ID_ON_TOP);
    const int before = s_.on_top;
    gm_ui_command(&ui_, command_for(GM_KEY_T, 0));
    EXPECT_NE(s_.on_top, before);
    EXPECT_EQ(ws_.keep_above, s_.on_top);
}

TEST_F(UiTest, MouseZoomAndPanOnlyOverAPlayingPicture) {
    cam_.plug("/dev/a", "Front");
    create();
    // 640x396 client: video area 0,36 640x360, a 16:9 picture fills it.
    gm_ui_wheel(&ui_, 320, 200, 120);
    EXPECT_EQ(s_.view.zoom, 1.0);  // not playing yet
    status(1);
    gm_ui_wheel(&ui_, 320, 20, 120);
    EXPECT_EQ(s_.view.zoom, 1.0);                    // over the bar
    EXPECT_EQ(gm_ui_mouse_down(&ui_, 320, 200), 0);  // no drag at zoom 1
    EXPECT_EQ(gm_ui_cursor_is_move(&ui_, 320, 200), 0);

    // One notch forward at the bottom-right corner keeps that corner in place.
    gm_ui_wheel(&ui_, 639, 395, 120);
    EXPECT_DOUBLE_EQ(s_.view.zoom, 1.25);
    EXPECT_EQ(ws_.bar_zoom, 125);
    EXPECT_NEAR(s_.view.center_x + (639.0 / 640.0 - 0.5) / 1.25, 639.0 / 640.0, 1e-9);
    gm_ui_wheel(&ui_, 320, 200, -120);
    EXPECT_DOUBLE_EQ(s_.view.zoom, 1.0);

    gm_ui_command(&ui_, GM_ID_ZOOM_IN);
    gm_ui_command(&ui_, GM_ID_ZOOM_IN);  // 2.25
    EXPECT_EQ(gm_ui_cursor_is_move(&ui_, 320, 200), 1);
    EXPECT_EQ(gm_ui_cursor_is_move(&ui_, 320, 10), 0);
    ASSERT_EQ(gm_ui_mouse_down(&ui_, 320, 200), 1);
    gm_ui_mouse_move(&ui_, 320 + 64, 200);  // a tenth of the picture's width to the right
    EXPECT_DOUBLE_EQ(s_.view.center_x, 0.5 - 0.1 / 2.25);
    gm_ui_mouse_up(&ui_);
    gm_ui_mouse_move(&ui_, 0, 200);
    EXPECT_DOUBLE_EQ(s_.view.center_x, 0.5 - 0.1 / 2.25);  // no drag after the button is up

    gm_ui_double_click(&ui_, 320, 10);  // the bar: nothing
    EXPECT_DOUBLE_EQ(s_.view.zoom, 2.25);
    gm_ui_double_click(&ui_, 320, 200);
    EXPECT_EQ(s_.view.zoom, 1.0);
    EXPECT_EQ(ws_.bar_zoom, 100);
}

TEST_F(UiTest, NewPictureSizeKeepsTheWidth) {
    cam_.plug("/dev/a", "Front");
    create();
    gm_frames_set_window(nullptr);  // messages are fed by hand below
    publish(640, 480);
    gm_ui_handle_message(&ui_, {GM_WM_NEW_FRAME, 0, 0});
    // The first picture is followed at once.
    ASSERT_EQ(ws_.resizes.size(), 1u);
    EXPECT_EQ(ws_.resizes[0], std::make_pair(640, 516));
    EXPECT_EQ(ws_.hints_w, 640);
    EXPECT_EQ(ws_.hints_h, 480);
    // The same size again: no resize.
    gm_ui_handle_message(&ui_, {GM_WM_NEW_FRAME, 0, 0});
    EXPECT_EQ(ws_.resizes.size(), 1u);
    EXPECT_EQ(ws_.timers.count(GM_TIMER_FIT), 0u);
    // Maximised: the hints follow the picture but the window keeps its size.
    ws_.zoomed = 1;
    publish(1280, 720);
    gm_ui_handle_message(&ui_, {GM_WM_NEW_FRAME, 0, 0});
    EXPECT_EQ(ui_.frame_w, 1280);  // the mouse maps against it at once
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_FIT));
    EXPECT_EQ(ws_.resizes.size(), 1u);
    EXPECT_EQ(ws_.hints_w, 1280);
    // No picture published: nothing changes.
    gm_frames_reset();
    ws_.zoomed = 0;
    gm_ui_handle_message(&ui_, {GM_WM_NEW_FRAME, 0, 0});
    EXPECT_EQ(ws_.resizes.size(), 1u);
    EXPECT_EQ(ws_.timers.count(GM_TIMER_FIT), 0u);
}

// A source whose picture changes size with every frame: the window and the window
// manager's hints stay as they are until one size has lasted a second.
TEST_F(UiTest, APictureSizeIsFollowedOnceItHasLasted) {
    cam_.plug("/dev/a", "Front");
    create();
    gm_frames_set_window(nullptr);
    publish(640, 360);
    gm_ui_handle_message(&ui_, {GM_WM_NEW_FRAME, 0, 0});
    ASSERT_EQ(ws_.resizes.size(), 1u);
    const int timers_before = static_cast<int>(ws_.timer_log.size());

    const int sizes[][2] = {{640, 480}, {320, 1000}, {1280, 720}, {640, 2000}, {500, 500}};
    for (int frame = 0; frame < 25; ++frame) {
        publish(sizes[frame % 5][0], sizes[frame % 5][1]);
        gm_ui_handle_message(&ui_, {GM_WM_NEW_FRAME, 0, 0});
        // Each new size restarts the wait.
        EXPECT_EQ(ws_.timer_log.back(), std::make_pair(GM_TIMER_FIT, 1000));
    }
    EXPECT_EQ(static_cast<int>(ws_.timer_log.size()), timers_before + 25);
    EXPECT_EQ(ws_.resizes.size(), 1u);
    EXPECT_EQ(ws_.hints_w, 640);
    EXPECT_EQ(ws_.hints_h, 360);

    // Back to the size the window shows: nothing is waiting any more.
    publish(640, 360);
    gm_ui_handle_message(&ui_, {GM_WM_NEW_FRAME, 0, 0});
    EXPECT_EQ(ws_.timers.count(GM_TIMER_FIT), 0u);

    // A size that lasts is followed once, a second after it came, inside the work area:
    // the client 1024 - 24 high at most, so 542 wide at 9:16; the window moves up to stay inside.
    publish(720, 1280);
    gm_ui_handle_message(&ui_, {GM_WM_NEW_FRAME, 0, 0});
    gm_ui_handle_message(&ui_, {GM_WM_NEW_FRAME, 0, 0});
    EXPECT_EQ(ws_.resizes.size(), 1u);
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_FIT));
    ASSERT_EQ(ws_.resizes.size(), 2u);
    EXPECT_LE(ws_.outer.h, ws_.work.h);
    EXPECT_LE(ws_.outer.y + ws_.outer.h, ws_.work.y + ws_.work.h);
    EXPECT_EQ(ws_.resizes[1], std::make_pair(542, 1000));
    EXPECT_EQ(ws_.hints_w, 720);
    EXPECT_EQ(ws_.hints_h, 1280);
    ASSERT_EQ(ws_.moves.size(), 1u);
    EXPECT_EQ(ws_.moves[0], std::make_pair(100, 0));
    EXPECT_FALSE(ws_.fire(&ui_, GM_TIMER_FIT));
}

// A fit the window manager dropped (the window kept its size) is asked again a second
// later, three times at most; one it carried out, or a window the user has resized
// since, is left alone.
TEST_F(UiTest, AFitLeftUndoneIsAskedAgainAFewTimes) {
    cam_.plug("/dev/a", "Front");
    create();
    gm_frames_set_window(nullptr);
    ws_.drop_resizes = 100;
    publish(540, 960);
    gm_ui_handle_message(&ui_, {GM_WM_NEW_FRAME, 0, 0});
    ASSERT_EQ(ws_.resizes.size(), 1u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_FIT_CHECK)) << i;
    EXPECT_EQ(ws_.resizes.size(), 4u);
    for (size_t i = 1; i < ws_.resizes.size(); ++i) EXPECT_EQ(ws_.resizes[i], ws_.resizes[0]);
    EXPECT_FALSE(ws_.fire(&ui_, GM_TIMER_FIT_CHECK));

    // Carried out: nothing more.
    ws_.drop_resizes = 0;
    publish(720, 1280);
    gm_ui_handle_message(&ui_, {GM_WM_NEW_FRAME, 0, 0});
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_FIT));
    ASSERT_EQ(ws_.resizes.size(), 5u);
    EXPECT_EQ(ws_.client_w, ws_.resizes[4].first);
    if (ws_.timers.count(GM_TIMER_FIT_CHECK)) ws_.fire(&ui_, GM_TIMER_FIT_CHECK);
    EXPECT_EQ(ws_.resizes.size(), 5u);

    // Dropped, then the user resized the window: left as the user made it.
    ws_.drop_resizes = 1;
    publish(640, 360);
    gm_ui_handle_message(&ui_, {GM_WM_NEW_FRAME, 0, 0});
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_FIT));
    ASSERT_EQ(ws_.resizes.size(), 6u);
    ws_.client_w += 40;
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_FIT_CHECK));
    EXPECT_EQ(ws_.resizes.size(), 6u);
}

// Every state's text as the window's table words it, "…" being U+2026.
TEST_F(UiTest, StateTextsAreTheTableTexts) {
    struct Case {
        gm_video_state state;
        int internet;
        const char* text;  // null: no text, the picture
    };
    const Case cases[] = {
        {GM_VS_NONE, 0, nullptr},
        {GM_VS_STARTING, 0, nullptr},
        {GM_VS_PLAYING, 0, nullptr},
        {GM_VS_NO_CAMERA, 0, "No camera found. Plug one in."},
        {GM_VS_WAITING, 0, "Waiting for Desk…"},
        {GM_VS_ACCESS_OFF, 0, "Camera access is off for Glimmora."},
        {GM_VS_IN_USE, 0, "Desk is in use by another app. Retrying…"},
        {GM_VS_FAILED, 0, "Desk failed (0x8007001F). Retrying…"},
        {GM_VS_CONNECTING, 0, "Connecting to Desk…"},
        {GM_VS_NEED_PIN, 0, "Desk needs a PIN."},
        {GM_VS_LOCKED_OUT, 0, "Too many wrong PINs for Desk. Trying again in a minute…"},
        {GM_VS_LOCKED_OUT, 1, "Too many tries for Desk. Trying again in a minute…"},
        {GM_VS_TOO_MANY, 0, "Desk has too many viewers. Retrying…"},
        {GM_VS_NOT_SHARING, 0, "Desk isn't sharing right now. Waiting…"},
    };
    std::snprintf(s_.camera_name, sizeof s_.camera_name, "Desk");
    create();
    ui_.last_error = static_cast<int32_t>(0x8007001Fu);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        ui_.video_state = c.state;
        ui_.source_is_internet = c.internet;
        char buf[512];
        const char* t = gm_ui_state_text(&ui_, buf, sizeof buf);
        if (!c.text) {
            EXPECT_EQ(t, nullptr);
        } else {
            ASSERT_NE(t, nullptr);
            EXPECT_STREQ(t, c.text);
        }
    }
}

// A name that does not convert from UTF-8 is left out; the rest of the text stays.
TEST_F(UiTest, StateTextLeavesOutANameThatIsNotUtf8) {
    const char* bad[] = {"Desk\xFF", "\xC0\x80", "Cam \xED\xA0\x80", "\xE2\x82"};
    create();
    ui_.video_state = GM_VS_IN_USE;
    for (const char* name : bad) {
        std::snprintf(s_.camera_name, sizeof s_.camera_name, "%s", name);
        EXPECT_EQ(text(), " is in use by another app. Retrying…") << testing::PrintToString(name);
    }
    std::snprintf(s_.camera_name, sizeof s_.camera_name, "Caf\xC3\xA9");
    EXPECT_EQ(text(), "Caf\xC3\xA9 is in use by another app. Retrying…");
}

TEST_F(UiTest, StateTextsAreCutWithoutSplittingACharacter) {
    std::snprintf(s_.camera_name, sizeof s_.camera_name, "\xE2\x82\xAC\xE2\x82\xAC");
    std::snprintf(s_.camera_id, sizeof s_.camera_id, "/dev/gone");
    create();
    char small[17];  // "Waiting for " and one euro sign fit, the second's first byte too
    ASSERT_NE(gm_ui_state_text(&ui_, small, sizeof small), nullptr);
    EXPECT_EQ(std::string(small), "Waiting for \xE2\x82\xAC");
    ui_.video_state = GM_VS_PLAYING;
    EXPECT_EQ(gm_ui_state_text(&ui_, small, sizeof small), nullptr);
}

}  // namespace

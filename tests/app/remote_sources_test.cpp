// The window core with LAN and internet cameras on a scripted remote side: the camera
// list, watch statuses, and the two dialogs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/sources.h"
#include "app/ui.h"
#include "common/messages.h"
#include "common/status.h"
#include "tests/app/fake_winsys.h"
#include "tests/app/ui_fixture.h"

namespace {

#define ELL "\xE2\x80\xA6"

class RemoteSourcesTest : public UiFixture<> {
protected:
    RemoteSourcesTest() : UiFixture("gm_remote_sources_test_") {}
    void watch(unsigned code) {
        gm_post_message(q_, GM_WM_WATCH_STATUS, code, 0);
        drain();
    }
};

TEST_F(RemoteSourcesTest, CameraListHoldsNetworkAndInternetEntriesThenConnectById) {
    cam_.plug("/dev/a", "Front");
    net_.add_peer("Kitchen", "192.168.1.7", 47800, 1);
    gm_settings_remember_remote(&s_, "111222333", nullptr, nullptr);
    gm_settings_remember_remote(&s_, "444555666", "123456", "Porch");
    create();
    const std::vector<std::string> want = {"Front", "Network: Kitchen", "Internet: Porch (444 555 666)",
                                           "Internet: 111 222 333", "Connect by ID" ELL};
    EXPECT_EQ(ws_.cameras, want);
    // Nothing saved: the first local camera, never a remote one.
    ASSERT_EQ(cam_.starts.size(), 1u);
    EXPECT_TRUE(net_.lan_starts.empty());
    EXPECT_TRUE(net_.inet_starts.empty());

    // With no local camera and nothing saved, remote cameras are not opened either.
    ws_ = FakeWinsys();
    cam_ = FakeCapture();
    gm_settings_defaults(&s_);
    gm_settings_remember_remote(&s_, "444555666", "123456", "Porch");
    create();
    EXPECT_EQ(ui_.video_state, GM_VS_NO_CAMERA);
    EXPECT_TRUE(net_.inet_starts.empty());
}

// A peer's name cannot hide or reorder text in the list: direction overrides, isolates,
// marks and zero-width characters are taken out of what is shown, a name with nothing
// visible left is no entry, and the key still tells look-alike names apart.
TEST_F(RemoteSourcesTest, InvisibleCharactersLeaveTheShownNames) {
    cam_.plug("/dev/a", "Front");
    net_.add_peer("Kit\xE2\x80\xAEnehc", "192.168.1.7", 47800, 1);  // RIGHT-TO-LEFT OVERRIDE
    net_.add_peer("\xE2\x80\x8B\xE2\x81\xA6\xEF\xBB\xBF", "192.168.1.8", 47800, 1);
    net_.add_peer("Ya\xE2\x80\x8Drd\xE2\x80\x8F\xD8\x9C", "192.168.1.9", 47800, 1);
    net_.add_peer("Yard", "192.168.1.10", 47800, 1);
    net_.add_peer("Caf\xC3\xA9", "192.168.1.11", 47800, 1);
    create();
    const std::vector<std::string> want = {"Front",         "Network: Kitnehc",     "Network: Yard",
                                           "Network: Yard", "Network: Caf\xC3\xA9", "Connect by ID" ELL};
    EXPECT_EQ(ws_.cameras, want);
    // The entries after the dropped one open the camera they show.
    choose(3);
    EXPECT_STREQ(s_.camera_id, "net:Yard");
    EXPECT_STREQ(s_.camera_name, "Yard");
    choose(2);
    EXPECT_STREQ(s_.camera_id, "net:Ya\xE2\x80\x8Drd\xE2\x80\x8F\xD8\x9C");
    EXPECT_STREQ(s_.camera_name, "Yard");
}

TEST_F(RemoteSourcesTest, WatchStatusesGiveStateTextAndRetry) {
    struct Case {
        bool internet;
        unsigned code;
        gm_video_state state;
        const char* text;
        int retry_ms;  // -1: no retry
    };
    const Case cases[] = {
        {false, 1, GM_VS_PLAYING, "", -1},
        {false, 2, GM_VS_NEED_PIN, "Kitchen needs a PIN.", -1},
        {false, 3, GM_VS_LOCKED_OUT, "Too many wrong PINs for Kitchen. Trying again in a minute" ELL, 60000},
        {false, 4, GM_VS_TOO_MANY, "Kitchen has too many viewers. Retrying" ELL, 3000},
        {false, 5, GM_VS_WAITING, "Waiting for Kitchen" ELL, 3000},
        {false, 6, GM_VS_NOT_SHARING, "Kitchen isn't sharing right now. Waiting" ELL, 15000},
        {false, 0, GM_VS_WAITING, "Waiting for Kitchen" ELL, 3000},
        {true, 1, GM_VS_PLAYING, "", -1},
        {true, 2, GM_VS_NEED_PIN, "Porch (123 456 789) needs a PIN.", -1},
        {true, 3, GM_VS_LOCKED_OUT, "Too many tries for Porch (123 456 789). Trying again in a minute" ELL, 60000},
        {true, 4, GM_VS_TOO_MANY, "Porch (123 456 789) has too many viewers. Retrying" ELL, 15000},
        {true, 5, GM_VS_WAITING, "Waiting for Porch (123 456 789)" ELL, 15000},
        {true, 6, GM_VS_NOT_SHARING, "Porch (123 456 789) isn't sharing right now. Waiting" ELL, 15000},
        {true, 9, GM_VS_WAITING, "Waiting for Porch (123 456 789)" ELL, 15000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.internet ? "internet " : "lan ") + std::to_string(c.code));
        ws_ = FakeWinsys();
        net_ = FakeRemote();
        gm_settings_defaults(&s_);
        for (gm_msg left{}; gm_msgq_take(q_, &left);) {
        }
        if (c.internet) {
            save_internet("123456789", "654321", "Porch");
        } else {
            net_.add_peer("Kitchen", "192.168.1.7", 47800, 1);
            save_lan("Kitchen");
            std::snprintf(s_.net_pin, sizeof s_.net_pin, "654321");
        }
        create();
        ASSERT_EQ(ui_.video_state, GM_VS_CONNECTING);
        ASSERT_EQ(text(), c.internet ? "Connecting to Porch (123 456 789)" ELL : "Connecting to Kitchen" ELL);
        ASSERT_EQ(net_.lan_starts.size() + net_.inet_starts.size(), 1u);
        ASSERT_EQ(retry(), -1);

        gm_post_message(q_, GM_WM_WATCH_STATUS, c.code, 0);
        gm_msg m{};
        ASSERT_TRUE(gm_msgq_take(q_, &m));
        gm_ui_handle_message(&ui_, m);
        EXPECT_EQ(ui_.video_state, c.state);
        EXPECT_EQ(text(), c.text);
        EXPECT_EQ(retry(), c.retry_ms);
        EXPECT_EQ(ui_.source_active, c.code == 1 ? 1 : 0);
        if (c.code == 1) continue;
        // A final status stops every source.
        EXPECT_GE(net_.lan_stops, 1);
        EXPECT_GE(net_.inet_stops, 1);
        if (c.code == 2) {
            EXPECT_STREQ(s_.net_pin, "");
            if (c.internet) {
                EXPECT_STREQ(s_.remote[0].pin, "");
            }
            EXPECT_EQ(ws_.action_shown, 1);
            EXPECT_EQ(ws_.action_text, "Enter PIN" ELL);
            ASSERT_TRUE(gm_msgq_take(q_, &m));
            EXPECT_EQ(m.id, GM_WM_ASK_PIN);
            EXPECT_EQ(m.arg1, 1u);
            continue;
        }
        // The retry opens the same camera again; the error text stays until it reports.
        ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_RETRY));
        EXPECT_EQ(net_.lan_starts.size() + net_.inet_starts.size(), 2u);
        EXPECT_EQ(ui_.video_state, c.state);
    }
}

TEST_F(RemoteSourcesTest, StreamingInternetCameraTakesItsNameAndShowsTheRelay) {
    save_internet("123456789", "654321", "Porch");
    create();
    net_.peer_name = "Garden\nGate";  // a line break from the peer must not reach the file
    net_.relayed = 1;
    ws_.timers.erase(GM_TIMER_SAVE);
    watch(GM_WATCH_STREAMING);
    EXPECT_EQ(ui_.video_state, GM_VS_PLAYING);
    EXPECT_STREQ(s_.remote[0].name, "Garden Gate");
    EXPECT_STREQ(s_.camera_name, "Garden Gate (123 456 789)");
    EXPECT_EQ(ws_.cameras[0], "Internet: Garden Gate (123 456 789)");
    EXPECT_EQ(ws_.selected, 0);
    EXPECT_EQ(ws_.title, "Glimmora \xE2\x80\x94 via relay");
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_SAVE));
    EXPECT_NE(saved_file().find("remote=123456789|654321|Garden Gate\n"), std::string::npos);
    EXPECT_NE(saved_file().find("camera_name=Garden Gate (123 456 789)\n"), std::string::npos);

    // The same name again changes nothing and saves nothing; a direct path clears the relay note.
    net_.peer_name = "Garden Gate";
    net_.relayed = 0;
    watch(GM_WATCH_STREAMING);
    EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), 0u);
    EXPECT_EQ(ws_.title, "Glimmora");
    // Stopping the source puts the plain title back.
    net_.relayed = 1;
    watch(GM_WATCH_STREAMING);
    watch(GM_WATCH_ENDED);
    EXPECT_EQ(ws_.title, "Glimmora");
}

TEST_F(RemoteSourcesTest, WrongPinPromptsAgainWithThePrefixAndUsesTheTypedPin) {
    for (bool internet : {false, true}) {
        SCOPED_TRACE(internet ? "internet" : "lan");
        ws_ = FakeWinsys();
        net_ = FakeRemote();
        gm_settings_defaults(&s_);
        net_.add_peer("Kitchen", "192.168.1.7", 47800, 1);
        std::snprintf(s_.net_pin, sizeof s_.net_pin, "111111");
        if (internet)
            save_internet("123456789", "222222", "Porch");
        else
            save_lan("Kitchen");
        create();
        ws_.pin_script = [](char* pin) {
            std::memcpy(pin, "987654", 7);
            return GM_DLG_OK;
        };
        watch(GM_WATCH_BAD_PIN);
        // Both stored PINs are gone: an internet camera's refusal clears the LAN PIN too.
        EXPECT_STREQ(s_.net_pin, internet ? "" : "987654");
        ASSERT_EQ(ws_.pin_dialogs.size(), 1u);
        EXPECT_EQ(ws_.pin_dialogs[0].wrong, 1);
        EXPECT_EQ(ws_.pin_dialogs[0].name, internet ? "Porch (123 456 789)" : "Kitchen");
        EXPECT_EQ(ui_.dialog_open, 0);
        if (internet) {
            EXPECT_STREQ(s_.remote[0].pin, "987654");
            ASSERT_EQ(net_.inet_starts.size(), 2u);
            EXPECT_EQ(net_.inet_starts[1].pin, "987654");
        } else {
            ASSERT_EQ(net_.lan_starts.size(), 2u);
            EXPECT_EQ(net_.lan_starts[1].where, "192.168.1.7:47800");
            EXPECT_EQ(net_.lan_starts[1].pin, "987654");
        }
        EXPECT_EQ(ui_.video_state, GM_VS_CONNECTING);
        ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_SAVE));
        EXPECT_NE(saved_file().find(internet ? "remote=123456789|987654|Porch\n" : "net_pin=987654\n"),
                  std::string::npos);
    }
}

TEST_F(RemoteSourcesTest, InternetRefusalClearsTheLanPinAndCancelWaitsForAPin) {
    std::snprintf(s_.net_pin, sizeof s_.net_pin, "111111");
    save_internet("123456789", "222222", "Porch");
    create();
    watch(GM_WATCH_BAD_PIN);  // no script: the dialog is cancelled
    EXPECT_STREQ(s_.net_pin, "");
    EXPECT_STREQ(s_.remote[0].pin, "");
    ASSERT_EQ(ws_.pin_dialogs.size(), 1u);
    EXPECT_EQ(ui_.video_state, GM_VS_NEED_PIN);
    EXPECT_EQ(ws_.action_shown, 1);
    // The refusal is saved, so a stale PIN is not tried after a restart.
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_SAVE));
    EXPECT_NE(saved_file().find("remote=123456789||Porch\n"), std::string::npos);

    // Nothing is tried until a PIN comes: device changes and retries leave it waiting.
    gm_ui_timer(&ui_, GM_TIMER_DEVICES);
    gm_ui_timer(&ui_, GM_TIMER_RETRY);
    EXPECT_EQ(net_.inet_starts.size(), 1u);
    EXPECT_EQ(retry(), 3000);  // only keeps the list fresh

    // The action button asks again, without the prefix.
    ws_.pin_script = [](char* pin) {
        std::memcpy(pin, "333333", 7);
        return GM_DLG_OK;
    };
    gm_ui_command(&ui_, GM_ID_ACTION);
    drain();
    ASSERT_EQ(ws_.pin_dialogs.size(), 2u);
    EXPECT_EQ(ws_.pin_dialogs[1].wrong, 0);
    ASSERT_EQ(net_.inet_starts.size(), 2u);
    EXPECT_EQ(net_.inet_starts[1].pin, "333333");
    EXPECT_STREQ(s_.net_pin, "");  // the internet camera's PIN is its own
}

TEST_F(RemoteSourcesTest, ChoosingRemoteCameras) {
    cam_.plug("/dev/a", "Front");
    net_.add_peer("Kitchen", "192.168.1.7", 47800, 1);
    net_.add_peer("Yard", "192.168.1.9", 47801, 0);
    gm_settings_remember_remote(&s_, "111222333", "", "Attic");
    gm_settings_remember_remote(&s_, "444555666", "", "Porch");
    std::snprintf(s_.net_pin, sizeof s_.net_pin, "111111");
    create();
    ASSERT_EQ(ws_.cameras.size(), 6u);

    // Another LAN camera drops the remembered PIN; this one needs a PIN: the dialog opens by itself.
    int asked = 0;
    ws_.pin_script = [&](char*) {
        ++asked;
        return GM_DLG_CANCEL;
    };
    choose(1);
    EXPECT_STREQ(s_.net_pin, "");
    EXPECT_STREQ(s_.camera_id, "net:Kitchen");
    EXPECT_EQ(ui_.video_state, GM_VS_NEED_PIN);
    EXPECT_EQ(cam_.stops, 1);
    drain();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ui_.auto_prompt, 0);
    // Choosing it again while it waits for a PIN does nothing.
    choose(1);
    drain();
    EXPECT_EQ(asked, 1);

    // A camera that needs no PIN opens at once with whatever net_pin holds.
    choose(2);
    ASSERT_EQ(net_.lan_starts.size(), 1u);
    EXPECT_EQ(net_.lan_starts[0].where, "192.168.1.9:47801");
    EXPECT_EQ(net_.lan_starts[0].pin, "");
    EXPECT_EQ(ui_.video_state, GM_VS_CONNECTING);
    watch(GM_WATCH_STREAMING);
    choose(2);  // playing: nothing restarts
    EXPECT_EQ(net_.lan_starts.size(), 1u);
    watch(GM_WATCH_BUSY);
    choose(2);  // an error: restarted
    EXPECT_EQ(net_.lan_starts.size(), 2u);

    // An internet camera moves to the top of the recent cameras and of the list.
    choose(4);  // "Internet: Attic (111 222 333)"
    EXPECT_STREQ(s_.remote[0].id, "111222333");
    EXPECT_STREQ(s_.camera_id, "id:111222333");
    EXPECT_STREQ(s_.camera_name, "Attic (111 222 333)");
    EXPECT_EQ(ws_.cameras[3], "Internet: Attic (111 222 333)");
    EXPECT_EQ(ws_.selected, 3);
    EXPECT_EQ(ui_.video_state, GM_VS_NEED_PIN);
    drain();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(ws_.pin_dialogs.back().wrong, 0);
}

TEST_F(RemoteSourcesTest, AskPinWhileTheConnectDialogIsOpenOpensNoSecondDialog) {
    cam_.plug("/dev/a", "Front");
    save_internet("123456789", "", "Porch");
    create();
    ASSERT_EQ(ui_.video_state, GM_VS_NEED_PIN);
    ASSERT_EQ(ws_.cameras.back(), "Connect by ID" ELL);
    ws_.connect_script = [&](char*, char*) {
        EXPECT_EQ(ui_.dialog_open, 1);
        // What the nested loop handles meanwhile: a PIN request and a second Connect by ID.
        ui_.auto_prompt = 1;
        gm_post_message(q_, GM_WM_ASK_PIN, 0, 0);
        gm_post_message(q_, GM_WM_CONNECT_BY_ID, 0, 0);
        drain();
        return GM_DLG_CANCEL;
    };
    choose(static_cast<int>(ws_.cameras.size()) - 1);
    EXPECT_EQ(ws_.selected, 1);  // the list shows the current source again
    drain();
    EXPECT_EQ(ws_.connect_dialogs, 1);
    EXPECT_TRUE(ws_.pin_dialogs.empty());
    EXPECT_EQ(ui_.auto_prompt, 0);
    EXPECT_EQ(ui_.dialog_open, 0);
    // Cancelled: nothing changed.
    EXPECT_EQ(s_.remote_count, 1);
    EXPECT_STREQ(s_.camera_id, "id:123456789");
    EXPECT_TRUE(net_.inet_starts.empty());
    EXPECT_EQ(ui_.video_state, GM_VS_NEED_PIN);
}

TEST_F(RemoteSourcesTest, PinTypedForASourceSwitchedAwayIsNotApplied) {
    cam_.plug("/dev/a", "Front");
    save_internet("123456789", "", "Porch");
    create();
    ws_.pin_script = [&](char* pin) {
        choose(0);  // meanwhile the user picks this PC's camera
        std::memcpy(pin, "444444", 7);
        return GM_DLG_OK;
    };
    gm_ui_command(&ui_, GM_ID_ACTION);
    drain();
    ASSERT_EQ(ws_.pin_dialogs.size(), 1u);
    EXPECT_STREQ(s_.camera_id, "/dev/a");
    EXPECT_STREQ(s_.remote[0].pin, "");
    EXPECT_STREQ(s_.net_pin, "");
    EXPECT_TRUE(net_.inet_starts.empty());
    EXPECT_EQ(cam_.starts.size(), 1u);
    EXPECT_EQ(ui_.video_state, GM_VS_STARTING);
}

TEST_F(RemoteSourcesTest, ConnectByIdAddsTheCameraAndOpensIt) {
    cam_.plug("/dev/a", "Front");
    create();
    gm_post_message(q_, GM_WM_CAMERA_STATUS, 1, 0);
    drain();
    gm_ui_command(&ui_, GM_ID_ZOOM_IN);
    ws_.connect_script = [&](char* id, char* pin) {
        // Until the dialog is confirmed the local camera keeps playing.
        EXPECT_EQ(ui_.video_state, GM_VS_PLAYING);
        EXPECT_EQ(cam_.stops, 0);
        std::memcpy(id, "987654321", 10);
        std::memcpy(pin, "222222", 7);
        return GM_DLG_OK;
    };
    ws_.timers.clear();
    choose(static_cast<int>(ws_.cameras.size()) - 1);
    drain();
    ASSERT_EQ(ws_.connect_dialogs, 1);
    ASSERT_EQ(s_.remote_count, 1);
    EXPECT_STREQ(s_.remote[0].id, "987654321");
    EXPECT_STREQ(s_.remote[0].pin, "222222");
    EXPECT_STREQ(s_.camera_id, "id:987654321");
    EXPECT_STREQ(s_.camera_name, "987 654 321");
    EXPECT_EQ(cam_.stops, 1);
    EXPECT_EQ(s_.view.zoom, 1.0);
    EXPECT_EQ(ws_.bar_zoom, 100);
    ASSERT_EQ(net_.inet_starts.size(), 1u);
    EXPECT_EQ(net_.inet_starts[0].where, "|987654321");
    EXPECT_EQ(net_.inet_starts[0].pin, "222222");
    EXPECT_EQ(ui_.video_state, GM_VS_CONNECTING);
    EXPECT_EQ(ws_.cameras[1], "Internet: 987 654 321");
    EXPECT_EQ(ws_.selected, 1);
    ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_SAVE));
    EXPECT_NE(saved_file().find("remote=987654321|222222|\n"), std::string::npos);
    EXPECT_NE(saved_file().find("camera_id=id:987654321\n"), std::string::npos);
}

}  // namespace

// The window core with LAN and internet cameras: scripted watch statuses, the two
// dialogs, the internet host's reports, and the real viewer glue.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/adapters.h"
#include "app/dialogs.h"
#include "app/share_ui.h"
#include "app/sources.h"
#include "app/ui.h"
#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "common/messages.h"
#include "common/status.h"
#include "common/text.h"
#include "lan/http_wire.h"
#include "lan/net.h"
#include "tests/app/fake_winsys.h"
#include "tests/app/ui_fixture.h"

namespace {

// The next queued message, waiting up to 10 s for one to arrive.
bool wait_message(gm_window q, gm_msg* m) {
  pollfd p{gm_msgq_fd(q), POLLIN, 0};
  for (int i = 0; i < 100; ++i) {
    if (gm_msgq_take(q, m)) return true;
    ::poll(&p, 1, 100);
  }
  return gm_msgq_take(q, m) != 0;
}

#define ELL "\xE2\x80\xA6"

// The sharing controller, as far as the internet host's reports need it.
class FakeShare : public gm_ui_share {
 public:
  std::vector<std::string> inet_ids;  // each configuration the host got; "-" for off
  int identities = 0;
  int init(gm_window) override { return 1; }
  int start(const char*, const char*) override { return 1; }
  void inet_config(const char*, const char* id, const char*) override {
    inet_ids.push_back(id ? id : "-");
  }
  void shutdown() override {}
  void counts(int* l, int* d, int* r) override { *l = *d = *r = 0; }
  void new_pin(char out[7]) override { std::snprintf(out, 7, "135790"); }
  void new_identity(char id[10], char secret[65]) override {
    const std::string next = std::to_string(222333444 + ++identities);
    std::memcpy(id, next.c_str(), 10);
    std::memset(secret, 'b', 64);
    secret[64] = '\0';
  }
};

class RemoteUiTest : public UiFixture<> {
 protected:
  RemoteUiTest() : UiFixture("gm_remote_ui_test_") {}
  void watch(unsigned code) {
    gm_post_message(q_, GM_WM_WATCH_STATUS, code, 0);
    drain();
  }
  void choose(int index) {
    ws_.selected = index;
    gm_ui_command(&ui_, GM_ID_CAMERA_COMBO);
  }
  int retry() { return ws_.timers.count(GM_TIMER_RETRY) ? ws_.timers[GM_TIMER_RETRY] : -1; }
  // A recent internet camera saved as the source.
  void save_internet(const char* id, const char* pin, const char* name) {
    gm_settings_remember_remote(&s_, id, pin, name);
    std::snprintf(s_.camera_id, sizeof s_.camera_id, "id:%s", id);
    char grouped[16];
    gm_inet_format_id(id, grouped);
    std::snprintf(s_.camera_name, sizeof s_.camera_name, "%s (%s)", name, grouped);
  }
  void save_lan(const char* name) {
    std::snprintf(s_.camera_id, sizeof s_.camera_id, "net:%s", name);
    std::snprintf(s_.camera_name, sizeof s_.camera_name, "%s", name);
  }
};

TEST_F(RemoteUiTest, CameraListHoldsNetworkAndInternetEntriesThenConnectById) {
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

TEST_F(RemoteUiTest, WatchStatusesGiveStateTextAndRetry) {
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
      {true, 3, GM_VS_LOCKED_OUT,
       "Too many tries for Porch (123 456 789). Trying again in a minute" ELL, 60000},
      {true, 4, GM_VS_TOO_MANY, "Porch (123 456 789) has too many viewers. Retrying" ELL, 15000},
      {true, 5, GM_VS_WAITING, "Waiting for Porch (123 456 789)" ELL, 15000},
      {true, 6, GM_VS_NOT_SHARING, "Porch (123 456 789) isn't sharing right now. Waiting" ELL,
       15000},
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

TEST_F(RemoteUiTest, StreamingInternetCameraTakesItsNameAndShowsTheRelay) {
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

TEST_F(RemoteUiTest, WrongPinPromptsAgainWithThePrefixAndUsesTheTypedPin) {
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

TEST_F(RemoteUiTest, InternetRefusalClearsTheLanPinAndCancelWaitsForAPin) {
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

TEST_F(RemoteUiTest, ChoosingRemoteCameras) {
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

TEST_F(RemoteUiTest, AskPinWhileTheConnectDialogIsOpenOpensNoSecondDialog) {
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

TEST_F(RemoteUiTest, PinTypedForASourceSwitchedAwayIsNotApplied) {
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

TEST_F(RemoteUiTest, ConnectByIdAddsTheCameraAndOpensIt) {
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

TEST_F(RemoteUiTest, HostReportsUpdateStateAndATakenIdGetsANewIdentity) {
  FakeShare share;
  s_.share = 1;
  s_.inet = 1;
  std::snprintf(s_.share_pin, sizeof s_.share_pin, "123456");
  std::snprintf(s_.inet_id, sizeof s_.inet_id, "111111111");
  std::snprintf(s_.inet_secret, sizeof s_.inet_secret, "%s", std::string(64, 'a').c_str());
  gm_ui_init(&ui_, &s_, &ws_, &cam_, &net_, q_, 96);
  ui_.share = &share;
  gm_ui_create(&ui_);
  ws_.timers.erase(GM_TIMER_SAVE);

  gm_post_message(q_, GM_WM_SHARE_STATUS, GM_SHARE_ONLINE, 3);
  drain();
  EXPECT_EQ(ui_.inet_state, GM_SHARE_ONLINE);
  EXPECT_EQ(ui_.inet_viewers, 3);
  EXPECT_NE(ws_.pin_label.find("3 watching"), std::string::npos) << ws_.pin_label;
  EXPECT_EQ(ws_.timers.count(GM_TIMER_SAVE), 0u);

  share.inet_ids.clear();
  gm_post_message(q_, GM_WM_SHARE_STATUS, GM_SHARE_TAKEN, 0);
  drain();
  EXPECT_STREQ(s_.inet_id, "222333445");
  EXPECT_EQ(std::string(s_.inet_secret), std::string(64, 'b'));
  ASSERT_FALSE(share.inet_ids.empty());
  EXPECT_EQ(share.inet_ids.back(), "222333445");  // the host got the new identity
  EXPECT_EQ(ui_.inet_state, 0);
  EXPECT_EQ(ui_.inet_viewers, 0);
  EXPECT_NE(ws_.pin_label.find("222 333 445"), std::string::npos) << ws_.pin_label;
  ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_SAVE));
  const std::string file = saved_file();
  EXPECT_NE(file.find("inet_id=222333445\n"), std::string::npos);
  EXPECT_NE(file.find(std::string("inet_secret=") + std::string(64, 'b') + "\n"), std::string::npos);

  // Without internet sharing the reports are ignored.
  s_.inet = 0;
  gm_post_message(q_, GM_WM_SHARE_STATUS, GM_SHARE_TAKEN, 0);
  gm_post_message(q_, GM_WM_SHARE_STATUS, GM_SHARE_ONLINE, 5);
  drain();
  EXPECT_EQ(share.identities, 1);
  EXPECT_EQ(ui_.inet_viewers, 0);
}

// The program's glue with the viewers it has: a start that fails reports status 5, and
// a stop leaves nothing queued for the next source.
TEST_F(RemoteUiTest, GlueReportsAFailedStartAndPurgesOnStop) {
  gm_frames_set_window(nullptr);
  ASSERT_NE(gm_frames_begin_write(4, 4), nullptr);
  gm_frames_end_write(1);
  int port = 0;
  gm_sock_close(gm_sock_listen_any(0, &port));  // nobody listens there now
  gm_lan_watch_start(q_, "127.0.0.1", port, "123456");
  int w = 0, h = 0;
  EXPECT_EQ(gm_frames_begin_read(&w, &h), nullptr);  // the old picture is gone
  gm_msg m{};
  ASSERT_TRUE(wait_message(q_, &m));
  gm_lan_watch_stop();
  EXPECT_EQ(m.id, GM_WM_WATCH_STATUS);
  EXPECT_EQ(m.arg1, GM_WATCH_ENDED);

  // A server the viewer's socket refuses at once ends it before its start returns.
  gm_inet_watch_start(q_, "ws://[unusable", "123456789", "123456");
  EXPECT_EQ(gm_msgq_size(q_), 1u);
  gm_on_inet_watch_status(nullptr, GM_WATCH_STREAMING);  // as the viewer's thread would
  EXPECT_EQ(gm_msgq_size(q_), 2u);
  gm_inet_watch_stop();
  EXPECT_EQ(gm_msgq_size(q_), 0u);
  EXPECT_EQ(gm_inet_watch_relayed(), 0);
  char name[64] = "x";
  gm_inet_watch_peer_name(name, sizeof name);
  EXPECT_STREQ(name, "");

  // Through the window: the LAN camera waits and retries after 3 s, the internet one after 15 s.
  net_.add_peer("Kitchen", "192.168.1.7", 47800, 0);
  save_lan("Kitchen");
  gm_ui_init(&ui_, &s_, &ws_, &cam_, gm_program_remote(), q_, 96);
  gm_ui_create(&ui_);
  EXPECT_EQ(ui_.video_state, GM_VS_WAITING);  // discovery lists no LAN camera in this build
  save_internet("123456789", "654321", "Porch");
  std::snprintf(s_.inet_server, sizeof s_.inet_server, "ws://[unusable");
  ws_.timers.clear();
  gm_ui_refresh_sources(&ui_);
  EXPECT_EQ(ui_.source_active, 1);
  EXPECT_EQ(gm_msgq_size(q_), 1u);
  drain();
  EXPECT_EQ(ui_.source_active, 0);
  EXPECT_EQ(ui_.video_state, GM_VS_WAITING);
  EXPECT_EQ(retry(), 15000);

  // A failed start's status queued before the user switches never reaches the new source.
  cam_.plug("/dev/a", "Front");
  ASSERT_TRUE(ws_.fire(&ui_, GM_TIMER_RETRY));
  ASSERT_EQ(gm_msgq_size(q_), 1u);
  choose(0);
  drain();
  EXPECT_EQ(ui_.video_state, GM_VS_STARTING);
  EXPECT_STREQ(s_.camera_id, "/dev/a");
}

// The LAN glue with the real client: a stream from 127.0.0.1 lands in the frame store,
// and a stop leaves no status of it queued although its server is still connected.
TEST_F(RemoteUiTest, LanGlueDecodesTheStreamAndItsStopIsFinal) {
  gm_jpeg_init();
  gm_frames_set_window(q_);
  std::vector<uint8_t> bgrx(16 * 8 * 4);
  for (size_t i = 0; i < bgrx.size(); i += 4) bgrx[i + 2] = 255;  // red
  void* jpeg = nullptr;
  size_t jpeg_len = 0;
  ASSERT_TRUE(gm_jpeg_encode(bgrx.data(), 16, 8, 0.9f, &jpeg, &jpeg_len));
  std::string stream(GM_HTTP_STREAM_HEAD, GM_HTTP_STREAM_HEAD_LEN);
  char part_head[GM_MJPEG_PART_HEADER_BUF];
  stream += std::string(part_head, gm_mjpeg_part_header(part_head, sizeof part_head,
                                                        static_cast<uint32_t>(jpeg_len)));
  stream += std::string(static_cast<const char*>(jpeg), jpeg_len) + "\r\n";
  std::free(jpeg);

  int port = 0;
  const gm_socket listener = gm_sock_listen_any(0, &port);
  ASSERT_NE(listener, GM_INVALID_SOCKET);
  std::atomic<bool> stopped{false};
  std::thread server([&] {
    uint32_t peer = 0;
    if (gm_sock_wait_readable(listener, 10000) != 1) return;
    const gm_socket c = gm_sock_accept(listener, &peer);
    char req[1024];
    gm_sock_set_timeouts(c, 10000);
    gm_sock_recv(c, req, sizeof req);
    gm_sock_send_all(c, stream.data(), stream.size());
    // Stays connected, silent, until the test has stopped the watch.
    while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gm_sock_close(c);
  });
  gm_lan_watch_start(q_, "127.0.0.1", port, "123456");
  gm_msg m{};
  bool streaming = false, painted = false;
  while (!(streaming && painted) && wait_message(q_, &m)) {
    if (m.id == GM_WM_WATCH_STATUS) {
      EXPECT_EQ(m.arg1, GM_WATCH_STREAMING);
      streaming = true;
    }
    if (m.id == GM_WM_NEW_FRAME) painted = true;
  }
  EXPECT_TRUE(streaming);
  ASSERT_TRUE(painted);
  int w = 0, h = 0;
  const uint8_t* px = gm_frames_begin_read(&w, &h);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 8);
  EXPECT_GT(px[(4 * 16 + 8) * 4 + 2], 200);
  EXPECT_LT(px[(4 * 16 + 8) * 4 + 1], 60);
  gm_frames_end_read();

  gm_post_message(q_, GM_WM_WATCH_STATUS, GM_WATCH_STREAMING, 0);  // as if queued just before
  gm_lan_watch_stop();
  stopped = true;
  server.join();
  gm_sock_close(listener);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (gm_msgq_take(q_, &m)) EXPECT_NE(m.id, GM_WM_WATCH_STATUS);
}

}  // namespace

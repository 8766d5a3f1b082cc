#pragma once
// The window core on fakes, with a settings folder of its own per test: the part every
// window test fixture shares.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/sources.h"
#include "app/ui.h"
#include "capture/frame_store.h"
#include "common/msg_queue.h"
#include "common/text.h"
#include "tests/app/fake_winsys.h"

template <class Capture = FakeCapture>
class UiFixture : public ::testing::Test {
protected:
    // The prefix keeps each test binary's folders apart in the temporary directory.
    explicit UiFixture(const char* dir_prefix) : prefix_(dir_prefix) {}

    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / (prefix_ + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        gm_settings_defaults(&s_);
        q_ = gm_msgq_create();
        gm_frames_init();
        gm_frames_reset();
    }
    void TearDown() override {
        gm_frames_set_window(nullptr);
        gm_msgq_destroy(q_);
        std::filesystem::remove_all(dir_);
    }
    // Between init and create, where a fixture hands the window its sharing side.
    virtual void attach() {}
    void create() {
        gm_ui_init(&ui_, &s_, &ws_, &cam_, &net_, q_, 96);
        attach();
        gm_ui_create(&ui_);
    }
    void drain() {
        gm_msg m{};
        while (gm_msgq_take(q_, &m)) gm_ui_handle_message(&ui_, m);
    }
    // Picks entry index of the camera list.
    void choose(int index) {
        ws_.selected = index;
        gm_ui_command(&ui_, GM_ID_CAMERA_COMBO);
    }
    // The retry timer's period, -1 while it does not run.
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
    std::string text() {
        char buf[1024];
        const char* t = gm_ui_state_text(&ui_, buf, sizeof buf);
        return t ? t : "";
    }
    std::string saved_file() {
        std::ifstream f(dir_ / "Glimmora" / "settings.txt");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    std::string prefix_;
    std::filesystem::path dir_;
    gm_settings s_{};
    gm_msgq* q_ = nullptr;
    FakeWinsys ws_;
    Capture cam_;
    FakeRemote net_;
    gm_ui ui_{};
};

// The sharing controller with an internet ID, against the signalling service and a
// scripted viewer: the encoder's internet branch, the status messages for the window.
#include "capture/frame_store.h"
#include "common/messages.h"
#include "lan/share.h"
#include "tests/inet/host_e2e.h"
#include "tests/support/private_net.h"

// The sharing controller starts the mDNS responder: keep it off the machine's network.
static const bool g_private_net = gm_test_private_net();

namespace {

using namespace std::chrono_literals;
using gmtest::InetHostE2E;
using gmtest::kPin;
using gmtest::kSecret;
using nlohmann::json;

// The sharing controller with an internet ID: the encoder fits the frame store's
// picture within 1280x720 and the viewer gets it, numbered from 1.
TEST_F(InetHostE2E, ControllerPushesFittedPicturesAndReportsTheViewer) {
    start_service();
    gm_frames_init();
    gm_jpeg_init();
    uint8_t* px = gm_frames_begin_write(1920, 1080);
    ASSERT_NE(px, nullptr);
    for (size_t i = 0; i < size_t{1920} * 1080 * 4; ++i) px[i] = static_cast<uint8_t>(i * 7);
    gm_frames_end_write(1);
    gm_msgq* q = gm_msgq_create();
    gm_share_init(q);
    ASSERT_EQ(gm_share_start("Desk camera", kPin), 1);
    gm_inet_share_config(url.c_str(), "628318530", kSecret.c_str());
    id_ = "628318530";
    // A viewer that asks before the host has registered is told the camera is offline.
    bool online = false;
    for (int i = 0; i < 600 && !online; ++i) {
        gm_msg m;
        while (!online && gm_msgq_take(q, &m)) online = m.id == GM_WM_SHARE_STATUS && m.arg1 == GM_SHARE_ONLINE;
        if (!online) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(online) << "the host registers with the service";
    auto v = viewer();
    json proof = v->until("proof", 60s);
    ASSERT_FALSE(proof.is_null()) << "the viewer proves the PIN";
    ASSERT_TRUE(proof.value("ok", false));
    uint32_t last = 0;
    for (int i = 0; i < 3; ++i) {
        gm_share_frame_ready();
        json f = v->until("frame", 60s);
        ASSERT_FALSE(f.is_null());
        EXPECT_EQ(f.value("w", 0), 1280);
        EXPECT_EQ(f.value("h", 0), 720);
        EXPECT_EQ(f.value("seq", 0u), last + 1);
        last = f.value("seq", 0u);
    }
    int lan = -1, direct = -1, relay = -1;
    gm_share_counts(&lan, &direct, &relay);
    EXPECT_EQ(direct, 1);
    gm_share_shutdown();
    bool reported = false;
    gm_msg m;
    while (gm_msgq_take(q, &m))
        reported = reported || (m.id == GM_WM_SHARE_STATUS && m.arg1 == GM_SHARE_ONLINE && m.arg2 == 1);
    EXPECT_TRUE(reported) << "the window hears of the internet viewer";
    gm_msgq_destroy(q);
    gm_jpeg_free();
    gm_frames_free();
}

// Another PC holds the ID: the window hears "taken" (which makes it take a new
// identity), and the host never tries that ID again.
TEST_F(InetHostE2E, ControllerReportsATakenId) {
    start_service();
    start_host("707070707");
    gm_frames_init();
    gm_msgq* q = gm_msgq_create();
    gm_share_init(q);
    uint8_t* px = gm_frames_begin_write(64, 48);
    ASSERT_NE(px, nullptr);
    gm_frames_end_write(1);
    ASSERT_EQ(gm_share_start("Desk camera", kPin), 1);
    gm_inet_share_config(url.c_str(), "707070707", std::string(64, '9').c_str());
    bool taken = false;
    for (int i = 0; i < 100 && !taken; ++i) {
        gm_msg m;
        while (gm_msgq_take(q, &m)) taken = taken || (m.id == GM_WM_SHARE_STATUS && m.arg1 == GM_SHARE_TAKEN);
        if (!taken) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(taken);
    gm_share_shutdown();
    gm_msgq_destroy(q);
    gm_frames_free();
    EXPECT_EQ(reports.last(), std::make_pair(GM_SHARE_ONLINE, 0)) << "the first host keeps its ID";
}

}  // namespace

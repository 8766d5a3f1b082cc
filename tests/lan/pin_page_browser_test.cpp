// A real browser on the PIN page: headless Chromium, driven over its DevTools
// pipe, types a PIN and must see the stream start (right PIN) or the error text
// (wrong PIN). The pictures come the whole way: frame store, encoder, server.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "common/msg_queue.h"
#include "lan/share.h"
#include "tests/support/chromium.h"
#include "tests/support/private_net.h"

// The sharing controller starts the mDNS responder: keep it off the machine's network.
static const bool g_private_net = gm_test_private_net();

namespace {

using gm_test::Browser;

void publish_frame(int w, int h) {
    uint8_t* px = gm_frames_begin_write(w, h);
    ASSERT_NE(px, nullptr);
    for (int i = 0; i < w * h * 4; ++i) px[i] = static_cast<uint8_t>(i * 7);
    gm_frames_end_write(1);
}

const char* const kState =
    "document.getElementById('v').style.display+'|'+document.getElementById('v').naturalWidth+'|'+"
    "document.getElementById('e').textContent";

void type_pin_and_submit(Browser& b, const char* pin) {
    b.eval("document.getElementById('p').value='';document.getElementById('p').focus();'ok'");
    b.call("Input.insertText", std::string("{\"text\":\"") + pin + "\"}");
    b.eval("document.getElementById('f').requestSubmit();'ok'");
}

TEST(PinPageInBrowser, RightPinStartsTheStreamWrongPinShowsTheError) {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
    gm_frames_init();
    gm_wic_init();
    gm_msgq* q = gm_msgq_create();
    gm_share_init(q);
    publish_frame(80, 60);
    ASSERT_EQ(gm_share_start("Browser test", "864213"), 1);
    const int port = gm_share_port();

    {
        Browser b;
        ASSERT_TRUE(b.start("http://127.0.0.1:" + std::to_string(port) + "/"));
        ASSERT_TRUE(b.attach_to_page());
        // The page target may still show about:blank for a moment after the start.
        ASSERT_EQ(b.wait_for("document.readyState+'|'+document.title", "complete|Glimmora", 30000),
                  "complete|Glimmora");

        type_pin_and_submit(b, "000000");
        EXPECT_EQ(b.wait_for(kState, "none|0|Wrong PIN, or the camera is not sharing.", 15000),
                  "none|0|Wrong PIN, or the camera is not sharing.");

        type_pin_and_submit(b, "864213");
        EXPECT_EQ(b.wait_for(kState, "block|80|Wrong PIN, or the camera is not sharing.", 15000),
                  "block|80|Wrong PIN, or the camera is not sharing.");
        EXPECT_EQ(b.eval("document.getElementById('f').style.display"), "none");
        int lan = 0, direct = 0, relay = 0;
        gm_share_counts(&lan, &direct, &relay);
        EXPECT_EQ(lan, 1);
    }

    gm_share_shutdown();
    gm_msgq_destroy(q);
    gm_wic_free();
    gm_frames_free();
}

}  // namespace

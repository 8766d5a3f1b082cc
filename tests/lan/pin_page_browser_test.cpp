// A real browser on the PIN page: headless Chromium, driven over its DevTools
// pipe, types a PIN and must see the stream start (right PIN) or the error text
// (wrong PIN). The pictures come the whole way: frame store, encoder, server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "common/msg_queue.h"
#include "lan/http_wire.h"
#include "lan/net.h"
#include "lan/share.h"
#include "tests/support/chromium.h"
#include "tests/support/loopback.h"
#include "tests/support/private_net.h"

// The sharing controller starts the mDNS responder: keep it off the machine's network.
static const bool g_private_net = gm_test_private_net();

namespace {

using gm_test::Browser;

// Fills four bytes per pixel with a pattern that wraps at 256. A failed ASSERT in here only leaves
// this helper, not the test that called it.
void publish_frame(int w, int h) {
    uint8_t* px = gm_frames_begin_write(w, h);
    ASSERT_NE(px, nullptr);
    for (int i = 0; i < w * h * 4; ++i) px[i] = static_cast<uint8_t>(i * 7);
    gm_frames_end_write(1);
}

// Joins the picture's display style, its natural width and the error text with bars. The width
// stays 0 until a picture has been decoded, so "block|80|" means that an 80 pixel wide frame
// reached the page and no error is shown.
const char* const kState =
    "document.getElementById('v').style.display+'|'+document.getElementById('v').naturalWidth+'|'+"
    "document.getElementById('e').textContent";

// The text is inserted at the caret of the focused element, so the field is emptied and focused
// first; otherwise a second PIN would be added to the first. The PIN goes into the JSON unescaped,
// which is fine for digits.
void type_pin_and_submit(Browser& b, const char* pin) {
    b.eval("document.getElementById('p').value='';document.getElementById('p').focus();'ok'");
    b.call("Input.insertText", std::string("{\"text\":\"") + pin + "\"}");
    // Unlike submit(), requestSubmit() fires the form's submit event, so the page's own handler
    // runs as it would for a user.
    b.eval("document.getElementById('f').requestSubmit();'ok'");
}

// Opens the PIN page and waits until it has loaded.
void open_page(Browser& b, int port) {
    ASSERT_TRUE(b.start("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_TRUE(b.attach_to_page());
    // The page target may still show about:blank for a moment after the start.
    ASSERT_EQ(b.wait_for("document.readyState+'|'+document.title", "complete|Glimmora", 30000), "complete|Glimmora");
}

// Sharing runs with one picture in the store; skipped without chromium.
class PinPageInBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
        gm_frames_init();
        gm_jpeg_init();
        q_ = gm_msgq_create();
        gm_share_init(q_);
        publish_frame(80, 60);
    }
    void TearDown() override {
        if (!q_) return;
        gm_share_shutdown();
        gm_msgq_destroy(q_);
        gm_jpeg_free();
        gm_frames_free();
    }
    gm_msgq* q_ = nullptr;
};

TEST_F(PinPageInBrowser, RightPinStartsTheStreamWrongPinShowsTheError) {
    ASSERT_EQ(gm_share_start("Browser test", "864213"), 1);
    const int port = gm_share_port();

    {
        Browser b;
        ASSERT_NO_FATAL_FAILURE(open_page(b, port));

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
}

// Other viewers, on another computer, that keep reading, so that the browser is the
// fourth; `bytes` shows that they still get pictures.
struct HeldStream {
    gm_socket s = GM_INVALID_SOCKET;
    std::thread reader;
    std::atomic<size_t> bytes{0};
    HeldStream(int port, const char* pin, const char* from = "127.0.0.2") {
        s = gm_test::connect_from(port, from);
        char req[GM_HTTP_REQUEST_BUF];
        const size_t n = gm_http_format_stream_get(req, sizeof req, "127.0.0.1", static_cast<unsigned>(port), pin);
        gm_sock_send_all(s, req, n);
        // The stream's head: its PIN check is done and it counts as a viewer.
        gm_sock_set_timeouts(s, 10000);
        char head[GM_HTTP_STREAM_HEAD_LEN];
        size_t got = 0;
        while (got < sizeof head) {
            const int r = gm_sock_recv(s, head + got, sizeof head - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        EXPECT_EQ(got, sizeof head);
        gm_sock_set_timeouts(s, 0);  // the reader waits until the shutdown below
        reader = std::thread([this] {
            char buf[65536];
            for (int r; (r = gm_sock_recv(s, buf, sizeof buf)) > 0;) bytes += static_cast<size_t>(r);
        });
    }
    ~HeldStream() {
        gm_sock_shutdown(s);
        reader.join();
        gm_sock_close(s);
    }
    // True when more pictures arrive within a few seconds.
    bool still_streaming() {
        const size_t before = bytes.load();
        for (int i = 0; i < 50; ++i) {
            if (bytes.load() > before) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

// A camera that keeps sending frames while the object lives.
struct Camera {
    std::atomic<bool> on{true};
    std::thread t{[this] {
        while (on) {
            gm_share_frame_ready();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }};
    ~Camera() {
        on = false;
        t.join();
    }
};

// Chromium keeps a spare connection open once the page has loaded. A PIN typed after
// the server's head deadline has passed on it must still start the stream, with the
// browser alone and as the fourth viewer.
TEST_F(PinPageInBrowser, RightPinTypedSixSecondsAfterTheLoadStartsTheStream) {
    ASSERT_EQ(gm_share_start("Late PIN test", "246135"), 1);
    const int port = gm_share_port();
    Camera camera;
    for (int others = 0; others <= 3; others += 3) {
        SCOPED_TRACE(std::to_string(others) + " other viewers");
        std::vector<std::unique_ptr<HeldStream>> held;
        for (int i = 0; i < others; ++i) held.push_back(std::make_unique<HeldStream>(port, "246135"));
        Browser b;
        ASSERT_NO_FATAL_FAILURE(open_page(b, port));
        std::this_thread::sleep_for(std::chrono::milliseconds(6000));
        type_pin_and_submit(b, "246135");
        EXPECT_EQ(b.wait_for(kState, "block|80|", 15000), "block|80|");
    }
}

// The browser is the fourth viewer and reloads: it keeps its old stream open until
// the new one answers, so the new stream takes the place of its old one, not of a
// viewer elsewhere.
TEST_F(PinPageInBrowser, FourthViewerReloadsAndWatchesAgain) {
    ASSERT_EQ(gm_share_start("Reload test", "531975"), 1);
    const int port = gm_share_port();
    Camera camera;
    Browser b;
    ASSERT_NO_FATAL_FAILURE(open_page(b, port));
    std::vector<std::unique_ptr<HeldStream>> others;
    for (int i = 0; i < 3; ++i) others.push_back(std::make_unique<HeldStream>(port, "531975"));

    type_pin_and_submit(b, "531975");
    ASSERT_EQ(b.wait_for(kState, "block|80|", 15000), "block|80|");
    int lan = 0, direct = 0, relay = 0;
    gm_share_counts(&lan, &direct, &relay);
    EXPECT_EQ(lan, 4);

    for (int round = 0; round < 3; ++round) {
        b.call("Page.reload", "{}");
        EXPECT_EQ(b.wait_for("document.readyState+'|'+document.title+'|'+document.getElementById('v').style.display",
                             "complete|Glimmora|", 15000),
                  "complete|Glimmora|")
            << "the page itself was refused, round " << round << ": "
            << b.eval("document.location.href+'|'+document.body.innerText");
        type_pin_and_submit(b, "531975");
        EXPECT_EQ(b.wait_for(kState, "block|80|", 15000), "block|80|") << "round " << round;
    }
    for (auto& o : others) EXPECT_TRUE(o->still_streaming());
}

// The same with the stream itself open as the page: on a reload the browser keeps
// the old document, and its stream, until the new answer comes.
TEST_F(PinPageInBrowser, FourthViewerReloadsTheStreamPage) {
    ASSERT_EQ(gm_share_start("Stream page test", "975313"), 1);
    const int port = gm_share_port();
    Camera camera;
    std::vector<std::unique_ptr<HeldStream>> others;
    for (int i = 0; i < 3; ++i) others.push_back(std::make_unique<HeldStream>(port, "975313"));
    Browser b;
    ASSERT_TRUE(b.start("http://127.0.0.1:" + std::to_string(port) + "/stream?pin=975313"));
    ASSERT_TRUE(b.attach_to_page());
    const char* const shown = "(document.images.length?document.images[0].naturalWidth:0)+'|'+document.body.innerText";
    ASSERT_EQ(b.wait_for(shown, "80|", 30000), "80|");
    for (int round = 0; round < 3; ++round) {
        b.call("Page.reload", "{}");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(b.wait_for(shown, "80|", 15000), "80|") << "round " << round;
    }
    int lan = 0, direct = 0, relay = 0;
    gm_share_counts(&lan, &direct, &relay);
    EXPECT_EQ(lan, 4);
    for (auto& o : others) EXPECT_TRUE(o->still_streaming());
}

}  // namespace

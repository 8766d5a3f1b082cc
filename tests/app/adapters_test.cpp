// The program's own adapters: the viewer glue over the real LAN client and internet
// viewer, alone and under the window core.
#include "app/adapters.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/sources.h"
#include "app/ui.h"
#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "common/messages.h"
#include "common/status.h"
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

class AdaptersTest : public UiFixture<> {
protected:
    AdaptersTest() : UiFixture("gm_adapters_test_") {}
};

// The program's glue with the viewers it has: a start that fails reports status 5, and
// a stop leaves nothing queued for the next source.
TEST_F(AdaptersTest, GlueReportsAFailedStartAndPurgesOnStop) {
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
TEST_F(AdaptersTest, LanGlueDecodesTheStreamAndItsStopIsFinal) {
    gm_jpeg_init();
    gm_frames_set_window(q_);
    std::vector<uint8_t> bgrx(16 * 8 * 4);
    for (size_t i = 0; i < bgrx.size(); i += 4) bgrx[i + 2] = 255;  // red
    void* jpeg = nullptr;
    size_t jpeg_len = 0;
    ASSERT_TRUE(gm_jpeg_encode(bgrx.data(), 16, 8, 0.9f, &jpeg, &jpeg_len));
    std::string stream(GM_HTTP_STREAM_HEAD, GM_HTTP_STREAM_HEAD_LEN);
    char part_head[GM_MJPEG_PART_HEADER_BUF];
    stream +=
        std::string(part_head, gm_mjpeg_part_header(part_head, sizeof part_head, static_cast<uint32_t>(jpeg_len)));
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

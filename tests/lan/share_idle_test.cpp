// The encoder thread costs nothing while nobody watches: no frame copy, no JPEG.
// The link wraps the frame store's read and the JPEG encoder of this binary (see
// CMakeLists.txt), so every call the sharing controller makes is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "lan/http_wire.h"
#include "lan/net.h"
#include "lan/share.h"
#include "tests/support/private_net.h"

// The sharing controller starts the mDNS responder: keep it off the machine's network.
static const bool g_private_net = gm_test_private_net();

namespace {
std::atomic<int> g_reads{0};
std::atomic<int> g_encodes{0};
}  // namespace

// The linker's names for gm_frames_begin_read, gm_jpeg_encode and gm_frames_pin.
extern "C" {
const uint8_t* __real__Z20gm_frames_begin_readPiS_(int* w, int* h);
const uint8_t* __wrap__Z20gm_frames_begin_readPiS_(int* w, int* h) {
    g_reads.fetch_add(1);
    return __real__Z20gm_frames_begin_readPiS_(w, h);
}
int __real__Z14gm_jpeg_encodePKhiifPPvPm(const uint8_t* px, int w, int h, float q, void** out, size_t* len);
int __wrap__Z14gm_jpeg_encodePKhiifPPvPm(const uint8_t* px, int w, int h, float q, void** out, size_t* len) {
    g_encodes.fetch_add(1);
    return __real__Z14gm_jpeg_encodePKhiifPPvPm(px, w, h, q, out, len);
}
// The LAN-only passes read the store's picture by pinning it.
const uint8_t* __real__Z13gm_frames_pinPiS_(int* w, int* h);
const uint8_t* __wrap__Z13gm_frames_pinPiS_(int* w, int* h) {
    g_reads.fetch_add(1);
    return __real__Z13gm_frames_pinPiS_(w, h);
}
}

namespace {

using Clock = std::chrono::steady_clock;

void publish_frame(int w, int h) {
    uint8_t* px = gm_frames_begin_write(w, h);
    ASSERT_NE(px, nullptr);
    for (int i = 0; i < w * h * 4; ++i) px[i] = static_cast<uint8_t>(i * 5);
    gm_frames_end_write(1);
}

// A camera at 50 frames a second for ms, the encoder's own idle wake included.
void frames_for(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        gm_share_frame_ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int lan_viewers() {
    int lan = 0, direct = 0, relay = 0;
    gm_share_counts(&lan, &direct, &relay);
    return lan;
}

TEST(ShareIdle, NothingIsCopiedOrEncodedWhileNobodyWatches) {
    gm_frames_init();
    gm_jpeg_init();
    gm_msgq* q = gm_msgq_create();
    gm_share_init(q);
    publish_frame(64, 48);
    ASSERT_EQ(gm_share_start("Idle camera", "333333"), 1);
    const int port = gm_share_port();

    frames_for(1200);
    EXPECT_EQ(g_reads.load(), 0);
    EXPECT_EQ(g_encodes.load(), 0);

    {  // With a viewer the same frames are copied and encoded: the counts can move.
        const gm_socket v = gm_sock_connect("127.0.0.1", static_cast<unsigned>(port), 2000);
        char req[GM_HTTP_REQUEST_BUF];
        const size_t n = gm_http_format_stream_get(req, sizeof req, "127.0.0.1", static_cast<unsigned>(port), "333333");
        ASSERT_EQ(gm_sock_send_all(v, req, n), 0);
        const auto t = Clock::now();
        while (g_encodes.load() < 3 && Clock::now() - t < std::chrono::seconds(10)) frames_for(100);
        EXPECT_GE(g_encodes.load(), 3);
        EXPECT_GE(g_reads.load(), 3);
        gm_sock_close(v);
    }
    // The viewer's slot goes once a send to it fails; after that the encoder idles again.
    const auto t = Clock::now();
    while (lan_viewers() != 0 && Clock::now() - t < std::chrono::seconds(10)) frames_for(100);
    ASSERT_EQ(lan_viewers(), 0);
    frames_for(200);  // a pass that began before the count fell may still finish
    const int reads = g_reads.load(), encodes = g_encodes.load();
    frames_for(1200);
    EXPECT_EQ(g_reads.load(), reads);
    EXPECT_EQ(g_encodes.load(), encodes);

    gm_share_shutdown();
    gm_msgq_destroy(q);
    gm_jpeg_free();
    gm_frames_free();
}

}  // namespace

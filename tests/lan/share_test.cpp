#include "lan/share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "inet/ids.h"
#include "lan/http_wire.h"
#include "lan/net.h"
#include "tests/support/private_net.h"

// The sharing controller starts the mDNS responder: keep it off the machine's network.
static const bool g_private_net = gm_test_private_net();

namespace {

using Clock = std::chrono::steady_clock;

// Width and height from a JPEG's start-of-frame segment; false when there is none.
bool jpeg_size(const std::string& j, int* w, int* h) {
    // A JPEG opens with the start-of-image marker FF D8.
    if (j.size() < 4 || static_cast<uint8_t>(j[0]) != 0xFF || static_cast<uint8_t>(j[1]) != 0xD8) return false;
    // The bound keeps i + 8, the last byte read for the width, inside the string.
    for (size_t i = 2; i + 9 < j.size(); ++i) {
        const auto m = static_cast<uint8_t>(j[i + 1]);
        // C0, C1 and C2 are the baseline, extended and progressive frame headers; C4 in the same
        // range is a Huffman table and must not match. After the marker come two length bytes and
        // one precision byte, then height before width: 00 30 00 40 at i + 5 reads as h = 48, w =
        // 64.
        if (static_cast<uint8_t>(j[i]) == 0xFF && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
            *h = (static_cast<uint8_t>(j[i + 5]) << 8) | static_cast<uint8_t>(j[i + 6]);
            *w = (static_cast<uint8_t>(j[i + 7]) << 8) | static_cast<uint8_t>(j[i + 8]);
            return true;
        }
    }
    return false;
}

// A viewer of the shared stream that cuts what it reads into pictures.
struct StreamViewer {
    gm_socket s = GM_INVALID_SOCKET;
    gm_multipart mp{};
    std::vector<std::string> pictures;
    bool ended = false;
    StreamViewer(int port, const char* pin) {
        s = gm_sock_connect("127.0.0.1", static_cast<unsigned>(port), 2000);
        // The short receive timeout lets read_until get back to its deadline check when no data
        // comes.
        gm_sock_set_timeouts(s, 200);
        char req[GM_HTTP_REQUEST_BUF];
        const size_t n = gm_http_format_stream_get(req, sizeof req, "127.0.0.1", static_cast<unsigned>(port), pin);
        gm_sock_send_all(s, req, n);
        gm_multipart_init(&mp, GM_HTTP_BOUNDARY);
    }
    ~StreamViewer() {
        gm_multipart_free(&mp);
        gm_sock_close(s);
    }
    // Static so that it fits the parser's plain callback; the viewer itself arrives as user. The
    // bytes are copied into a string, so a picture outlives the read buffer.
    static void on_part(void* user, const uint8_t* d, size_t n) {
        static_cast<StreamViewer*>(user)->pictures.emplace_back(reinterpret_cast<const char*>(d), n);
    }
    // Reads until `count` pictures in all, the stream's end or ms pass.
    void read_until(size_t count, int ms) {
        // count is a total that includes pictures from earlier calls, so callers ask for size() +
        // 1 to get a new one. The deadline is checked between receives, so a call can overrun ms
        // by one receive timeout.
        const auto start = Clock::now();
        uint8_t buf[65536];
        while (pictures.size() < count && !ended && Clock::now() - start < std::chrono::milliseconds(ms)) {
            const int n = gm_sock_recv(s, buf, sizeof buf);
            // Only 0, an orderly close, marks the end. A negative result sets nothing and the loop
            // goes on until the deadline.
            if (n == 0) ended = true;
            if (n > 0) {
                // A failed ASSERT returns from this function only; the test that called it carries
                // on.
                ASSERT_EQ(gm_multipart_feed(&mp, buf, static_cast<size_t>(n), on_part, this), 0);
            }
        }
    }
};

void publish_frame(int w, int h) {
    uint8_t* px = gm_frames_begin_write(w, h);
    ASSERT_NE(px, nullptr);
    // Byte 0 follows the pixel index and byte 1 the row: with w = 64, pixel 130 is in row 2 and
    // gets 130 and 8.
    for (int i = 0; i < w * h; ++i) {
        px[i * 4 + 0] = static_cast<uint8_t>(i);
        px[i * 4 + 1] = static_cast<uint8_t>(i / w * 4);
        px[i * 4 + 2] = 200;
        px[i * 4 + 3] = 0;
    }
    gm_frames_end_write(1);
}

class Share : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gm_frames_init();
        gm_jpeg_init();
    }
    static void TearDownTestSuite() {
        gm_jpeg_free();
        gm_frames_free();
    }
    void SetUp() override {
        q = gm_msgq_create();
        gm_share_frame_ready();  // before init: nothing to wake
        gm_share_init(q);
    }
    void TearDown() override {
        gm_share_shutdown();
        gm_share_frame_ready();  // after shutdown: harmless
        gm_msgq_destroy(q);
    }
    gm_msgq* q = nullptr;
};

TEST_F(Share, NotSharing) {
    // Starting from -1 shows that the zeros were written by the call.
    int lan = -1, direct = -1, relay = -1;
    gm_share_counts(&lan, &direct, &relay);
    EXPECT_EQ(lan, 0);
    EXPECT_EQ(direct, 0);
    EXPECT_EQ(relay, 0);
    // A missing name or an empty PIN is not an error: the call still returns 1, but no port is
    // opened.
    EXPECT_EQ(gm_share_start(nullptr, "123456"), 1);
    EXPECT_EQ(gm_share_start("Cam", ""), 1);
    EXPECT_EQ(gm_share_port(), 0);
    gm_inet_share_config("wss://example.invalid", "123456789", std::string(64, 'a').c_str());
    EXPECT_EQ(gm_share_port(), 0) << "internet settings alone start nothing";
}

TEST_F(Share, StreamsEncodedFramesAndRestartsOnANewPin) {
    publish_frame(64, 48);
    ASSERT_EQ(gm_share_start("Desk camera", "111111"), 1);
    const int port = gm_share_port();
    ASSERT_GT(port, 0);

    StreamViewer v(port, "111111");
    // The signal is repeated because one sent before the viewer has joined the stream may bring it
    // no picture. Twenty rounds of about 100 ms bound the wait.
    for (int i = 0; i < 20 && v.pictures.size() < 2; ++i) {
        gm_share_frame_ready();
        v.read_until(2, 100);
    }
    ASSERT_GE(v.pictures.size(), 2u);
    int w = 0, h = 0;
    ASSERT_TRUE(jpeg_size(v.pictures[0], &w, &h));
    EXPECT_EQ(w, 64) << "full size on the LAN";
    EXPECT_EQ(h, 48);
    int lan = 0, direct = 0, relay = 0;
    gm_share_counts(&lan, &direct, &relay);
    EXPECT_EQ(lan, 1);

    // Same name and PIN: nothing restarts, the viewer keeps getting pictures, and a
    // stalled camera still gives the latest frame again.
    EXPECT_EQ(gm_share_start("Desk camera", "111111"), 1);
    EXPECT_EQ(gm_share_port(), port);
    const size_t before = v.pictures.size();
    // No gm_share_frame_ready here, so the new picture has to come without a signal from the
    // camera side.
    v.read_until(before + 1, 2000);
    EXPECT_GT(v.pictures.size(), before);
    EXPECT_FALSE(v.ended);

    // A new camera name keeps the stream; a new PIN ends it.
    EXPECT_EQ(gm_share_start("Other camera", "111111"), 1);
    v.read_until(v.pictures.size() + 1, 2000);
    EXPECT_FALSE(v.ended);
    EXPECT_EQ(gm_share_start("Other camera", "222222"), 1);
    // A count of 1000 is out of reach in this time, so reading stops at the stream's end or at the
    // timeout.
    v.read_until(1000, 3000);
    EXPECT_TRUE(v.ended);

    // Nothing is published again: the picture comes from the frame stored at the start of the
    // test.
    StreamViewer again(port, "222222");
    gm_share_frame_ready();
    again.read_until(1, 2000);
    EXPECT_EQ(again.pictures.size(), 1u);

    // An empty name stops the sharing: the port goes back to 0 and the open stream ends.
    EXPECT_EQ(gm_share_start("", "222222"), 1);
    EXPECT_EQ(gm_share_port(), 0);
    again.read_until(1000, 2000);
    EXPECT_TRUE(again.ended);
    gm_share_counts(&lan, &direct, &relay);
    EXPECT_EQ(lan, 0);
}

TEST(ShareIdentity, NewPinAndIdentityHaveTheirForms) {
    for (int i = 0; i < 20; ++i) {
        // Six digits and the terminator; likewise id and norm hold nine characters and secret 64.
        char pin[7];
        gm_share_new_pin(pin);
        ASSERT_EQ(std::strlen(pin), 6u);
        for (char c : std::string(pin)) ASSERT_TRUE(c >= '0' && c <= '9');

        char id[10], secret[65], norm[10];
        gm_inet_new_identity(id, secret);
        EXPECT_EQ(gm_inet_parse_id(id, norm), 1) << id;
        // A new id must already be in the form the parser gives back, or the two strings would
        // differ.
        EXPECT_STREQ(norm, id);
        EXPECT_EQ(gm_inet_secret_valid(secret), 1) << secret;
    }
}

}  // namespace

// Camera frames into the store's B,G,R,X rows, against GStreamer's own conversion of
// the same frame: every layout and colour matrix the fast path takes, and formats it
// leaves to GStreamer's converter (there the test checks the plumbing: strides,
// wrapping, the converter kept across formats).
#include "capture/convert.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kW = 96, kH = 64;

// Smooth, saturated colours: a wrong matrix or range moves them well past the tolerance.
GstSample* bgrx_picture() {
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, kW * kH * 4, nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = map.data + (y * kW + x) * 4;
            p[0] = static_cast<uint8_t>(255 * (x + y) / (kW + kH));
            p[1] = static_cast<uint8_t>(255 * y / kH);
            p[2] = static_cast<uint8_t>(255 - 255 * x / kW);
            p[3] = 0;
        }
    gst_buffer_unmap(buf, &map);
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=BGRx,width=96,height=64,framerate=30/1");
    GstSample* s = gst_sample_new(buf, caps, nullptr, nullptr);
    gst_caps_unref(caps);
    gst_buffer_unref(buf);
    return s;
}

// GStreamer's converter (videoconvert's own code) from one raw format to another.
GstSample* convert(GstSample* from, const std::string& caps_text) {
    GstCaps* caps = gst_caps_from_string(caps_text.c_str());
    GstVideoInfo in, out;
    gst_video_info_from_caps(&in, gst_sample_get_caps(from));
    if (!caps || !gst_video_info_from_caps(&out, caps)) {
        if (caps) gst_caps_unref(caps);
        return nullptr;
    }
    out.fps_n = in.fps_n;
    out.fps_d = in.fps_d;
    GstSample* result = nullptr;
    GstVideoConverter* conv = gst_video_converter_new(&in, &out, nullptr);
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&out), nullptr);
    GstVideoFrame fi, fo;
    if (conv && gst_video_frame_map(&fi, &in, gst_sample_get_buffer(from), GST_MAP_READ)) {
        if (gst_video_frame_map(&fo, &out, buf, GST_MAP_WRITE)) {
            gst_video_converter_frame(conv, &fi, &fo);
            gst_video_frame_unmap(&fo);
            GstCaps* out_caps = gst_video_info_to_caps(&out);
            result = gst_sample_new(buf, out_caps, nullptr, nullptr);
            gst_caps_unref(out_caps);
        }
        gst_video_frame_unmap(&fi);
    }
    if (conv) gst_video_converter_free(conv);
    gst_buffer_unref(buf);
    gst_caps_unref(caps);
    return result;
}

// Our conversion of the sample; empty when it refused.
std::vector<uint8_t> ours(GstSample* sample, gm_convert_state* state) {
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
    GstVideoFrame f;
    std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * 4, 0xAB);
    if (!gst_video_frame_map(&f, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return {};
    const bool ok = gm_convert_to_bgrx(&f, out.data(), state);
    gst_video_frame_unmap(&f);
    if (!ok) out.clear();
    return out;
}

std::vector<uint8_t> bytes(GstSample* sample) {
    GstMapInfo map;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    gst_buffer_map(buf, &map, GST_MAP_READ);
    std::vector<uint8_t> v(map.data, map.data + map.size);
    gst_buffer_unmap(buf, &map);
    return v;
}

class Convert : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(Convert, MatchesGStreamerForEveryLayoutAndMatrix) {
    const std::vector<const char*> yuv = {"bt601", "bt709", "bt2020", "jpeg", "1:4:5:4" /* BT.601 full range */};
    const struct {
        const char* format;
        std::vector<const char*> colorimetry;
    } cases[] = {
        // the fast path
        {"YUY2", yuv},
        {"UYVY", yuv},
        {"NV12", yuv},
        {"NV21", yuv},
        {"I420", yuv},
        {"YV12", yuv},
        {"Y42B", yuv},
        {"Y444", yuv},
        {"BGRx", {"sRGB"}},
        // GStreamer's converter
        {"RGB", {"sRGB"}},
        {"GRAY8", {"bt601"}},
        {"AYUV", {"bt601", "bt709"}},
        {"v210", {"bt709"}},
        {"I420", {"smpte240m"}},
    };
    GstSample* picture = bgrx_picture();
    gm_convert_state state;
    for (const auto& c : cases) {
        for (const char* matrix : c.colorimetry) {
            const char* format = c.format;
            const std::string caps = std::string("video/x-raw,format=") + format +
                                     ",width=96,height=64,framerate=30/1,colorimetry=" + matrix;
            GstSample* camera = convert(picture, caps);
            ASSERT_NE(camera, nullptr) << caps;
            GstSample* want_sample = convert(camera, "video/x-raw,format=BGRx,width=96,height=64");
            ASSERT_NE(want_sample, nullptr) << caps;
            const std::vector<uint8_t> want = bytes(want_sample);
            const std::vector<uint8_t> got = ours(camera, &state);
            ASSERT_EQ(got.size(), want.size()) << caps;
            int worst = 0;
            long total = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                if (i % 4 == 3) continue;
                const int d = std::abs(got[i] - want[i]);
                worst = std::max(worst, d);
                total += d;
            }
            // libyuv's fixed-point constants and nearest chroma differ a little from
            // GStreamer's (worst 12, mean 3.2 here); a wrong matrix gives worst 28,
            // mean 6.4, a wrong range worst 23, mean 7.9.
            EXPECT_LE(worst, 14) << caps;
            EXPECT_LE(static_cast<double>(total) / (kW * kH * 3), 3.5) << caps;
            gst_sample_unref(want_sample);
            gst_sample_unref(camera);
        }
    }
    gst_sample_unref(picture);
}

TEST_F(Convert, OddSizesAndPaddedRows) {
    // 33x17 I420 has a chroma row of 17 and GStreamer pads its rows to 4 bytes.
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420,width=33,height=17,colorimetry=bt601");
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, caps));
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame f;
    ASSERT_TRUE(gst_video_frame_map(&f, &info, buf, GST_MAP_WRITE));
    ASSERT_GT(GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0), 33);
    // Mid grey everywhere: Y 126 limited range is about 128 in RGB, no tint.
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < (p ? 9 : 17); ++r)
            std::memset(
                static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, p)) + r * GST_VIDEO_FRAME_PLANE_STRIDE(&f, p),
                p ? 128 : 126, p ? 17 : 33);
    std::vector<uint8_t> out(33 * 17 * 4 + 4, 0xEE);
    gm_convert_state state;
    ASSERT_TRUE(gm_convert_to_bgrx(&f, out.data(), &state));
    gst_video_frame_unmap(&f);
    for (int i = 0; i < 33 * 17; ++i)
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(out[i * 4 + k], 128, 3) << "pixel " << i;
    EXPECT_EQ(out[33 * 17 * 4], 0xEE) << "nothing written past the picture";
    gst_buffer_unref(buf);
    gst_caps_unref(caps);
}

}  // namespace

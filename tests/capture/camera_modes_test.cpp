#include "capture/camera_modes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/camera.h"

namespace {

// A format name longer than the field is cut by snprintf and still ends in a zero byte.
gm_cam_mode mode(const char* format, int w, int h, int fps_n, int fps_d = 1) {
    gm_cam_mode m{};
    std::snprintf(m.format, sizeof m.format, "%s", format);
    m.width = w;
    m.height = h;
    m.fps_n = fps_n;
    m.fps_d = fps_d;
    return m;
}

TEST(CameraModeRule, ChoosesByFluencyThenSizeThenRateThenFormat) {
    struct Case {
        const char* what;
        std::vector<gm_cam_mode> modes;
        int expected;
    };
    const Case cases[] = {
        {"fluent 1080p MJPEG beats slow 1080p and fluent 720p",
         {mode("NV12", 1920, 1080, 5), mode("image/jpeg", 1920, 1080, 30), mode("NV12", 1280, 720, 30)},
         1},
        {"same size and rate: NV12 ranks before YUY2", {mode("YUY2", 1280, 720, 30), mode("NV12", 1280, 720, 30)}, 1},
        {"same size: 30 fps beats 25", {mode("NV12", 1280, 720, 25), mode("NV12", 1280, 720, 30)}, 1},
        {"only the small mode is fluent", {mode("NV12", 640, 480, 15), mode("NV12", 320, 240, 30)}, 1},
        {"29.97 counts as fluent", {mode("NV12", 1920, 1080, 24), mode("NV12", 640, 480, 30000, 1001)}, 1},
        {"24 does not", {mode("NV12", 640, 480, 24), mode("NV12", 320, 240, 25)}, 1},
        {"above 1920x1080 takes no part", {mode("NV12", 3840, 2160, 30)}, -1},
        {"width over the limit", {mode("NV12", 1921, 1080, 30), mode("NV12", 160, 120, 5)}, 1},
        {"height over the limit", {mode("NV12", 1920, 1081, 30), mode("NV12", 160, 120, 5)}, 1},
        {"a full tie keeps the first", {mode("YUY2", 640, 480, 30), mode("BGRx", 640, 480, 30)}, 0},
        {"unknown formats rank last", {mode("RGB16", 640, 480, 30), mode("image/jpeg", 640, 480, 30)}, 1},
        {"no rate counts as 0 fps", {mode("NV12", 1920, 1080, 0, 0), mode("NV12", 320, 240, 30)}, 1},
        {"zero size takes no part", {mode("NV12", 0, 480, 30)}, -1},
        {"empty list", {}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gm_cam_choose_mode(c.modes.data(), static_cast<int>(c.modes.size())), c.expected) << c.what;
    }
}

class CapsExpansion : public ::testing::Test {
protected:
    // Parsing caps needs an initialised GStreamer, which gm_cam_init provides.
    static void SetUpTestSuite() { ASSERT_EQ(gm_cam_init(), 1); }
    // Turns each mode into text such as "NV12 640x480@30/1", so a failed comparison prints
    // readable lists.
    static std::vector<std::string> expand(const char* caps) {
        gm_cam_mode out[64];
        const int n = gm_cam_caps_to_modes(caps, out, 64);
        std::vector<std::string> text;
        for (int i = 0; i < n; ++i)
            text.push_back(std::string(out[i].format) + " " + std::to_string(out[i].width) + "x" +
                           std::to_string(out[i].height) + "@" + std::to_string(out[i].fps_n) + "/" +
                           std::to_string(out[i].fps_d));
        return text;
    }
};

TEST_F(CapsExpansion, ListsExpandInOfferOrderAndRangesGiveTheirMaximum) {
    using V = std::vector<std::string>;
    EXPECT_EQ(expand("video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1;"
                     "image/jpeg,width=1920,height=1080,framerate=30000/1001"),
              (V{"YUY2 1280x720@30/1", "image/jpeg 1920x1080@30000/1001"}));
    EXPECT_EQ(expand("video/x-raw,format={NV12,YUY2},width=640,height=480,framerate={30/1,15/1}"),
              (V{"NV12 640x480@30/1", "NV12 640x480@15/1", "YUY2 640x480@30/1", "YUY2 640x480@15/1"}));
    EXPECT_EQ(expand("video/x-raw,format=NV12,width=640,height=480,framerate=[1/1,60/1]"), (V{"NV12 640x480@60/1"}));
    // A free size range offers the largest size the rule can take.
    EXPECT_EQ(expand("video/x-raw,format=NV12,width=[16,4096,16],height=[16,2160,8],framerate=30/1"),
              (V{"NV12 1920x1080@30/1"}));
    EXPECT_EQ(expand("video/x-raw,format=NV12,width=[2000,4096],height=[2000,4096]"), (V{"NV12 4096x4096@0/1"}));
    EXPECT_EQ(expand("video/x-bayer,format=bggr,width=640,height=480,framerate=30/1"),
              (V{"video/x-bayer 640x480@30/1"}));
    // Frames outside ordinary memory cannot be copied and are not offered.
    EXPECT_EQ(expand("video/x-raw(memory:DMABuf),format=NV12,width=640,height=480,framerate=30/1"), V{});
    EXPECT_EQ(expand("not caps at all ((("), V{});
    EXPECT_EQ(expand("ANY"), V{});
}

// Two formats by three widths would make six modes. With room for three, the widths 1, 2 and 3 of
// the first format fill the array.
TEST_F(CapsExpansion, StopsAtTheGivenRoom) {
    gm_cam_mode out[3];
    EXPECT_EQ(gm_cam_caps_to_modes("video/x-raw,format={NV12,YUY2},width={1,2,3},height=4", out, 3), 3);
    EXPECT_EQ(out[2].width, 3);
}

}  // namespace

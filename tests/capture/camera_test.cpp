// Capture against the fake camera plugin: the same code path as a real camera.
#include "capture/camera.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture/frame_store.h"
#include "common/messages.h"

// GLib is built without frame pointers: only the slow unwinder sees past it,
// which the leak suppressions for its one-time allocations need.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using namespace std::chrono_literals;

// Each entry is a name, a path, a list of modes and an optional behaviour such as busy or
// error-after=5. The tests name these paths as keys, and Nameonly has an empty path so that its
// name has to serve as the key.
constexpr const char* kDevices =
    "Cam A:/dev/gmfake0:1280x720@30/YUY2,1920x1080@30/image/jpeg,640x480@30/NV12;"
    "Busy:/dev/gmfake-busy:320x240@30/YUY2:busy;"
    "Denied:/dev/gmfake-denied:320x240@30/YUY2:denied;"
    "Flaky:/dev/gmfake-flaky:320x240@30/YUY2:error-after=5;"
    "Unplug:/dev/gmfake-unplug:320x240@30/NV12;"
    "Ending:/dev/gmfake-eos:320x240@30/YUY2:eos-after=3;"
    "Bus cam:/dev/gmfake-bus:320x240@30/YUY2:bus=pci-0000:00:14.0-usb-0:2:1.0;"
    "Nameonly::320x240@30/YUY2";
// The number of entries in kDevices; keep it in step when one is added or removed.
constexpr int kListed = 8;
// Together with the 8 above this makes 20 cameras, more than the 16 slots that the listing test
// offers.
constexpr int kExtra = 12;

// Atomic because the frame-ready call raises it from the capture thread while the test thread
// polls it.
std::atomic<int> g_ready_calls{0};
void count_ready() { g_ready_calls.fetch_add(1); }

// The plugin's environment and control file are set up once for the suite, while queues, frame
// store and callbacks are new for each test. The set of fake cameras outlives a single test, so a
// test that unplugs a camera others need has to plug it back.
class Camera : public ::testing::Test {
protected:
    // The variables must be set before gm_cam_init, as GStreamer looks for plugins when it starts.
    static void SetUpTestSuite() {
        std::string devices = kDevices;
        for (int i = 0; i < kExtra; ++i)
            devices += ";Extra " + std::to_string(i) + ":/dev/gmfake-x" + std::to_string(i) + ":160x120@30/YUY2";
        setenv("GM_FAKECAM_DEVICES", devices.c_str(), 1);
        setenv("GST_PLUGIN_PATH", GM_FAKECAM_DIR, 1);
        setenv("GST_REGISTRY", GM_GST_REGISTRY, 1);
        // A writable array, because mkstemp replaces the X characters in place.
        char path[] = "/tmp/gmfakecam-control-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // Only the name is needed from here on; control() opens the file again for each line.
        close(fd);
        control_path = path;
        setenv("GM_FAKECAM_CONTROL", path, 1);
        ASSERT_EQ(gm_cam_init(), 1);
    }
    static void TearDownTestSuite() {
        gm_cam_shutdown();
        unlink(control_path.c_str());
    }
    // Appends one command. Closing the file flushes it, so the line is on disk before the test
    // starts to wait.
    static void control(const std::string& line) {
        FILE* f = std::fopen(control_path.c_str(), "a");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
    static inline std::string control_path;

    void SetUp() override {
        q = gm_msgq_create();
        // Kept apart from q so that new-frame messages do not disturb the tests that count what is
        // in q.
        frames_q = gm_msgq_create();
        gm_frames_init();
        gm_frames_set_window(frames_q);
        gm_cam_set_frame_ready(count_ready);
        g_ready_calls = 0;
    }
    void TearDown() override {
        gm_cam_shutdown();  // also ends a watch that still points at this test's queue
        // Cleared after capture has ended, so the callback does not carry over into the next test.
        gm_cam_set_frame_ready(nullptr);
        // The store posts to frames_q, so it is freed before that queue is destroyed.
        gm_frames_free();
        gm_msgq_destroy(q);
        gm_msgq_destroy(frames_q);
    }

    // Next message of this id within the time limit; other ids are dropped.
    bool wait_for(uint32_t id, gm_msg* out, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            gm_msg m{};
            if (gm_msgq_take(q, &m)) {
                if (m.id == id) {
                    *out = m;
                    return true;
                }
                // Looks for the next message at once; the sleep is for an empty queue only.
                continue;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Returns a reference that the caller must release. GStreamer keeps one provider per factory,
    // so a signal sent here acts on the same provider that the capture code lists from.
    static GstDeviceProvider* provider() {
        GstDeviceProvider* p = gst_device_provider_factory_get_by_name("gmfakecamprovider");
        EXPECT_NE(p, nullptr);
        return p;
    }
    // Takes an entry in the form used by kDevices. ok starts as FALSE, so an emission that sets no
    // result reads as a refusal.
    static bool plug(const char* spec) {
        GstDeviceProvider* p = provider();
        gboolean ok = FALSE;
        g_signal_emit_by_name(p, "add-device", spec, &ok);
        gst_object_unref(p);
        return ok;
    }
    static bool unplug(const char* path) {
        GstDeviceProvider* p = provider();
        gboolean ok = FALSE;
        g_signal_emit_by_name(p, "remove-device", path, &ok);
        gst_object_unref(p);
        return ok;
    }
    // Starts at -1, so an emission that sets no result is not mistaken for zero live elements.
    static int live_elements() {
        GstDeviceProvider* p = provider();
        gint n = -1;
        g_signal_emit_by_name(p, "count-elements", &n);
        gst_object_unref(p);
        return n;
    }
    // Makes room for max entries, then shrinks to the number that was filled in.
    static std::vector<gm_cam_device> devices(int max) {
        std::vector<gm_cam_device> list(static_cast<size_t>(max));
        list.resize(static_cast<size_t>(gm_cam_enumerate(list.data(), max)));
        return list;
    }
    // The result points into the list, so the list must outlive it. Calls on a temporary list are
    // fine only where the pointer is compared with null in the same expression.
    static const gm_cam_device* find(const std::vector<gm_cam_device>& list, const std::string& id) {
        for (const auto& d : list)
            if (id == d.id) return &d;
        return nullptr;
    }

    gm_msgq* q = nullptr;
    gm_msgq* frames_q = nullptr;
};

TEST_F(Camera, ListsAtMostTheRoomGivenWithStableKeys) {
    EXPECT_EQ(devices(16).size(), 16u);
    const auto all = devices(64);
    // A lower bound and not an exact count, because other tests may leave cameras plugged in.
    EXPECT_GE(all.size(), static_cast<size_t>(kListed + kExtra));
    struct Want {
        const char* id;
        const char* name;
    };
    // One camera for each source of the key: the device path, the bus path, which is preferred
    // where there is one, and the name when both are missing.
    for (const Want& w : {Want{"/dev/gmfake0", "Cam A"}, Want{"pci-0000:00:14.0-usb-0:2:1.0", "Bus cam"},
                          Want{"Nameonly", "Nameonly"}, Want{"/dev/gmfake-x11", "Extra 11"}}) {
        const gm_cam_device* d = find(all, w.id);
        ASSERT_NE(d, nullptr) << w.id;
        EXPECT_STREQ(d->name, w.name);
    }
    EXPECT_EQ(find(all, "/dev/gmfake-bus"), nullptr) << "the bus path wins over the device path";
    EXPECT_EQ(gm_cam_enumerate(nullptr, 16), 0);

    // A key that does not fit is left out and takes no slot.
    const std::string long_path = "/dev/" + std::string(600, 'x');
    // The path is 605 characters long. The camera is plugged in, yet the list must keep its former
    // size.
    ASSERT_TRUE(plug(("Long:" + long_path + ":160x120@30/YUY2").c_str()));
    const auto with_long = devices(64);
    EXPECT_EQ(with_long.size(), all.size());
    for (const auto& d : with_long) EXPECT_STRNE(d.name, "Long");
    // Removed again so that later tests see the usual set.
    ASSERT_TRUE(unplug(long_path.c_str()));
}

TEST_F(Camera, FramesArriveInTheChosenModeAndTheWindowHearsOnce) {
    gm_cam_start(q, "/dev/gmfake0");
    gm_msg m{};
    ASSERT_TRUE(wait_for(GM_WM_CAMERA_STATUS, &m));
    EXPECT_EQ(m.arg1, static_cast<uint64_t>(GM_CAM_STARTED));
    EXPECT_EQ(m.arg2, 0);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (g_ready_calls.load() < 5 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_GE(g_ready_calls.load(), 5);

    int w = 0, h = 0;
    const uint8_t* px = gm_frames_begin_read(&w, &h);
    ASSERT_NE(px, nullptr);
    // The fluent 1080p MJPEG mode beats 720p YUY2; the picture is decoded to BGRx.
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    int lit = 0;
    for (int i = 0; i < w * h; i += 997) lit += px[i * 4] | px[i * 4 + 1] | px[i * 4 + 2] ? 1 : 0;
    gm_frames_end_read();
    EXPECT_GT(lit, 0);

    gm_msg f{};
    EXPECT_EQ(gm_msgq_take(frames_q, &f), 1);
    EXPECT_EQ(f.id, GM_WM_NEW_FRAME);
    EXPECT_EQ(gm_msgq_size(frames_q), 0u) << "new-frame messages are coalesced";

    gm_cam_stop();
    EXPECT_FALSE(wait_for(GM_WM_CAMERA_STATUS, &m, 200ms)) << "no status after a stop";
}

TEST_F(Camera, FailuresGiveOneFinalStatus) {
    struct Case {
        const char* key;
        bool starts;
        int code;
        int64_t err_code;
    };
    const Case cases[] = {
        {"/dev/gmfake-busy", false, GM_CAM_IN_USE, GM_CAM_ERR_IN_USE},
        {"/dev/gmfake-denied", false, GM_CAM_ACCESS_DENIED, GM_CAM_ERR_ACCESS_DENIED},
        {"/dev/no-such-camera", false, GM_CAM_FAILED, static_cast<int32_t>(0x80070002u)},
        {"", false, GM_CAM_FAILED, static_cast<int32_t>(0x80070002u)},
        {"/dev/gmfake-flaky", true, GM_CAM_LOST, static_cast<int32_t>(0x80070000u)},
        {"/dev/gmfake-eos", true, GM_CAM_LOST, GM_CAM_ERR_DEVICE_LOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        gm_cam_start(q, c.key);
        gm_msg m{};
        if (c.starts) {
            ASSERT_TRUE(wait_for(GM_WM_CAMERA_STATUS, &m));
            EXPECT_EQ(m.arg1, static_cast<uint64_t>(GM_CAM_STARTED));
        }
        ASSERT_TRUE(wait_for(GM_WM_CAMERA_STATUS, &m));
        EXPECT_EQ(m.arg1, static_cast<uint64_t>(c.code));
        EXPECT_EQ(m.arg2, c.err_code);
        EXPECT_FALSE(wait_for(GM_WM_CAMERA_STATUS, &m, 150ms)) << "a final status is the last";
    }
    // A key longer than any listed one never names a device.
    gm_cam_start(q, std::string(600, 'k').c_str());
    gm_msg m{};
    ASSERT_TRUE(wait_for(GM_WM_CAMERA_STATUS, &m));
    EXPECT_EQ(m.arg1, static_cast<uint64_t>(GM_CAM_FAILED));
}

TEST_F(Camera, UnplugWhileCapturingIsALostCameraAndTheWatcherHears) {
    gm_cam_watch_devices(q);
    gm_cam_start(q, "/dev/gmfake-unplug");
    gm_msg m{};
    ASSERT_TRUE(wait_for(GM_WM_CAMERA_STATUS, &m));
    ASSERT_EQ(m.arg1, static_cast<uint64_t>(GM_CAM_STARTED));
    EXPECT_EQ(gm_msgq_size(q), 0u) << "cameras already present are no news";

    ASSERT_TRUE(unplug("/dev/gmfake-unplug"));
    std::vector<gm_msg> got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (got.size() < 2 && std::chrono::steady_clock::now() < end) {
        if (gm_msgq_take(q, &m)) {
            got.push_back(m);
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    ASSERT_EQ(got.size(), 2u);
    bool lost = false, removed = false;
    for (const gm_msg& g : got) {
        lost |= g.id == GM_WM_CAMERA_STATUS && g.arg1 == static_cast<uint64_t>(GM_CAM_LOST) &&
                g.arg2 == GM_CAM_ERR_DEVICE_LOST;
        removed |= g.id == GM_WM_DEVICE_CHANGE && g.arg1 == GM_CAM_DEVICE_REMOVED;
    }
    EXPECT_TRUE(lost);
    EXPECT_TRUE(removed);
    EXPECT_EQ(find(devices(64), "/dev/gmfake-unplug"), nullptr);

    ASSERT_TRUE(plug("Unplug:/dev/gmfake-unplug:320x240@30/NV12"));
    ASSERT_TRUE(wait_for(GM_WM_DEVICE_CHANGE, &m));
    EXPECT_EQ(m.arg1, GM_CAM_DEVICE_ARRIVAL);
    EXPECT_NE(find(devices(64), "/dev/gmfake-unplug"), nullptr);
    EXPECT_FALSE(plug("not a device"));
    gm_cam_shutdown();
    ASSERT_TRUE(plug("Late:/dev/gmfake-late:160x120@30/YUY2"));
    EXPECT_FALSE(wait_for(GM_WM_DEVICE_CHANGE, &m, 150ms));
}

// How tests in another process plug and unplug: lines appended to a file.
TEST_F(Camera, ControlFilePlugsAndUnplugs) {
    gm_cam_watch_devices(q);
    control("add Ctl cam:/dev/gmfake-ctl:160x120@30/YUY2");
    gm_msg m{};
    ASSERT_TRUE(wait_for(GM_WM_DEVICE_CHANGE, &m));
    EXPECT_EQ(m.arg1, GM_CAM_DEVICE_ARRIVAL);
    const auto listed = devices(64);
    const gm_cam_device* d = find(listed, "/dev/gmfake-ctl");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "Ctl cam");

    control("remove /dev/gmfake-ctl");
    ASSERT_TRUE(wait_for(GM_WM_DEVICE_CHANGE, &m));
    EXPECT_EQ(m.arg1, GM_CAM_DEVICE_REMOVED);
    EXPECT_EQ(find(devices(64), "/dev/gmfake-ctl"), nullptr);
}

TEST_F(Camera, RestartDropsTheOldThreadsQueuedStatus) {
    gm_cam_start(q, "pci-0000:00:14.0-usb-0:2:1.0");
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (gm_msgq_size(q) == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(gm_msgq_size(q), 1u) << "the first thread's status 1 is queued";

    gm_cam_start(q, "/dev/gmfake-busy");
    gm_msg m{};
    ASSERT_TRUE(wait_for(GM_WM_CAMERA_STATUS, &m));
    EXPECT_EQ(m.arg1, static_cast<uint64_t>(GM_CAM_IN_USE)) << "only the new thread's status arrives";
    EXPECT_FALSE(wait_for(GM_WM_CAMERA_STATUS, &m, 100ms));
}

// Every ended capture lets go of its pipeline, camera element included.
TEST_F(Camera, EndedCapturesLeaveNoPipelineBehind) {
    // The same camera comes before and after one that is set to fail, so the count covers repeated
    // use as well as a faulty device.
    for (const char* dev : {"/dev/gmfake0", "/dev/gmfake-flaky", "/dev/gmfake0"}) {
        gm_cam_start(q, dev);
        gm_msg m{};
        ASSERT_TRUE(wait_for(GM_WM_CAMERA_STATUS, &m)) << dev;
        gm_cam_stop();
    }
    // Elements may go away a little after the stop, so the count gets up to five seconds to reach
    // zero. The check after the loop decides.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (live_elements() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_elements(), 0);
}

TEST_F(Camera, StopIsPrompt) {
    std::vector<double> ms;
    for (int round = 0; round < 3; ++round) {
        gm_cam_start(q, "/dev/gmfake0");
        gm_msg m{};
        // Waits for the started status so that the time taken is that of stopping a running
        // capture, not one still opening.
        ASSERT_TRUE(wait_for(GM_WM_CAMERA_STATUS, &m));
        const auto t0 = std::chrono::steady_clock::now();
        gm_cam_stop();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // The started status was taken above, so an empty queue shows that stopping adds no
        // message of its own.
        EXPECT_EQ(gm_msgq_size(q), 0u);
    }
    // Prints the three times before checking them, so the figures appear even when one is over the
    // limit.
    for (double v : ms) std::printf("stop took %.1f ms\n", v);
    // Generous: shared CI machines and sanitizers stretch every figure.
    for (double v : ms) EXPECT_LT(v, 1000.0);
}

}  // namespace

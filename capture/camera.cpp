// Local camera capture on GStreamer.
//
//   device element -> capsfilter(chosen mode) -> [jpegdec] -> appsink (any raw
//     format) -> capture thread -> converted straight into the frame store's
//     B,G,R,X rows (libyuv, or GStreamer's converter) -> frame-ready notice
//
// The capture thread sleeps on one condition variable that three parties
// wake: the appsink when a sample is queued, the pipeline's bus (synchronous
// handler) on ERROR or EOS, and the stopper. A bus error alone never wakes a
// blocking pull, so the thread never blocks in the appsink itself.
#include "capture/camera.h"

#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/convert.h"
#include "capture/frame_store.h"
#include "capture/startup_trace.h"
#include "common/clock.h"
#include "common/text.h"
#include "common/messages.h"

namespace {

constexpr const char* kVideoSource = "Video/Source";
constexpr int kMaxCandidates = 512;
constexpr int64_t kErrNotFound = static_cast<int32_t>(0x80070002u);
// A system error e is reported as kErrSystem | (e & 0xFFFF); alone it says no errno was known.
constexpr int64_t kErrSystem = static_cast<int32_t>(0x80070000u);

// What the bus reported for the running pipeline.
struct bus_failure {
    bool eos = false;
    GQuark domain = 0;
    int code = 0;
    std::string debug;
};

struct gm_cam {
    // guards `pipeline` only; never held with another lock
    std::mutex lock;
    GstElement* pipeline = nullptr;  // published by the capture thread

    // UI thread only
    std::thread thread;
    gm_window window = nullptr;

    std::atomic<int> stop{0};

    // guards the wake-up state below; the capture thread sleeps on `wake`
    std::mutex wait_lock;
    std::condition_variable wake;
    bool sample_queued = false;
    bool failed = false;
    bus_failure failure;

    // guards the creation and end of `monitor`; the capture thread uses it too
    std::mutex monitor_lock;
    GstDeviceMonitor* monitor = nullptr;
    // set by the UI thread, read by the monitor's bus handler
    std::atomic<gm_window> watch_window{nullptr};
    std::atomic<bool> watch_live{false};

    std::atomic<gm_cam_frame_ready_fn> frame_ready{nullptr};
    std::atomic<int64_t> last_sample_ns{0};
};

gm_cam g_cam;

template <typename T>
struct gst_ref {
    T* p = nullptr;
    gst_ref() = default;
    explicit gst_ref(T* v) : p(v) {}
    gst_ref(const gst_ref&) = delete;
    gst_ref& operator=(const gst_ref&) = delete;
    ~gst_ref() {
        if (p) gst_object_unref(p);
    }
};

void collect_ints(const GValue* v, int limit, std::vector<int>& out) {
    if (G_VALUE_HOLDS_INT(v)) {
        out.push_back(g_value_get_int(v));
    } else if (GST_VALUE_HOLDS_INT_RANGE(v)) {
        // A free range offers its largest size the rule can take.
        const int lo = gst_value_get_int_range_min(v), hi = gst_value_get_int_range_max(v);
        const int step = std::max(1, gst_value_get_int_range_step(v));
        int pick = std::min(hi, limit);
        if (pick >= lo) {
            pick = lo + (pick - lo) / step * step;
        } else {
            pick = hi;
        }
        out.push_back(pick);
    } else if (GST_VALUE_HOLDS_LIST(v) || GST_VALUE_HOLDS_ARRAY(v)) {
        const guint n = GST_VALUE_HOLDS_LIST(v) ? gst_value_list_get_size(v) : gst_value_array_get_size(v);
        for (guint i = 0; i < n; ++i)
            collect_ints(GST_VALUE_HOLDS_LIST(v) ? gst_value_list_get_value(v, i) : gst_value_array_get_value(v, i),
                         limit, out);
    }
}

void collect_fracs(const GValue* v, std::vector<std::pair<int, int>>& out) {
    if (GST_VALUE_HOLDS_FRACTION(v)) {
        out.emplace_back(gst_value_get_fraction_numerator(v), gst_value_get_fraction_denominator(v));
    } else if (GST_VALUE_HOLDS_FRACTION_RANGE(v)) {
        collect_fracs(gst_value_get_fraction_range_max(v), out);
    } else if (GST_VALUE_HOLDS_LIST(v)) {
        for (guint i = 0; i < gst_value_list_get_size(v); ++i) collect_fracs(gst_value_list_get_value(v, i), out);
    }
}

void collect_strings(const GValue* v, std::vector<std::string>& out) {
    if (G_VALUE_HOLDS_STRING(v)) {
        if (const char* s = g_value_get_string(v)) out.emplace_back(s);
    } else if (GST_VALUE_HOLDS_LIST(v)) {
        for (guint i = 0; i < gst_value_list_get_size(v); ++i) collect_strings(gst_value_list_get_value(v, i), out);
    }
}

int expand_caps(const GstCaps* caps, gm_cam_mode* out, int max) {
    if (!caps || gst_caps_is_any(caps)) return 0;
    int n = 0;
    for (guint i = 0; i < gst_caps_get_size(caps) && n < max; ++i) {
        // Only frames in ordinary memory can be copied out.
        GstCapsFeatures* features = gst_caps_get_features(caps, i);
        if (features && !gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY)) continue;
        const GstStructure* s = gst_caps_get_structure(caps, i);
        const char* media = gst_structure_get_name(s);
        std::vector<std::string> formats;
        if (std::strcmp(media, "video/x-raw") == 0) {
            if (const GValue* f = gst_structure_get_value(s, "format")) collect_strings(f, formats);
        }
        if (formats.empty()) formats.emplace_back(media);
        std::vector<int> widths, heights;
        if (const GValue* w = gst_structure_get_value(s, "width")) collect_ints(w, 1920, widths);
        if (const GValue* h = gst_structure_get_value(s, "height")) collect_ints(h, 1080, heights);
        std::vector<std::pair<int, int>> rates;
        if (const GValue* r = gst_structure_get_value(s, "framerate")) collect_fracs(r, rates);
        if (rates.empty()) rates.emplace_back(0, 1);
        for (const auto& f : formats)
            for (int w : widths)
                for (int h : heights)
                    for (auto [num, den] : rates) {
                        if (n >= max) return n;
                        gm_cam_mode& m = out[n++];
                        std::memset(&m, 0, sizeof m);
                        std::snprintf(m.format, sizeof m.format, "%s", f.c_str());
                        m.width = w;
                        m.height = h;
                        m.fps_n = num;
                        m.fps_d = den;
                    }
    }
    return n;
}

GstCaps* caps_for_mode(const gm_cam_mode& m) {
    const bool raw = gm_cam_mode_rank(m) < 2 || std::strchr(m.format, '/') == nullptr;
    GstStructure* s = raw ? gst_structure_new("video/x-raw", "format", G_TYPE_STRING, m.format, nullptr)
                          : gst_structure_new_empty(m.format);
    gst_structure_set(s, "width", G_TYPE_INT, m.width, "height", G_TYPE_INT, m.height, nullptr);
    if (m.fps_d != 0 && m.fps_n > 0) gst_structure_set(s, "framerate", GST_TYPE_FRACTION, m.fps_n, m.fps_d, nullptr);
    GstCaps* caps = gst_caps_new_empty();
    gst_caps_append_structure(caps, s);
    return caps;
}

// Key: the stable bus path when the device has one, else its path, else its name.
std::string device_key(GstDevice* dev, std::string* path) {
    std::string key;
    if (GstStructure* props = gst_device_get_properties(dev)) {
        const char* bus = gst_structure_get_string(props, "device.bus_path");
        const char* p = gst_structure_get_string(props, "device.path");
        if (p && path) *path = p;
        if (bus && *bus) {
            key = bus;
        } else if (p && *p) {
            key = p;
        }
        gst_structure_free(props);
    }
    if (key.empty()) {
        gchar* name = gst_device_get_display_name(dev);
        if (name) key = name;
        g_free(name);
    }
    return key;
}

GstBusSyncReply on_monitor_message(GstBus*, GstMessage* msg, gpointer);

// One monitor serves the list, the capture thread's lookup and the watch: a
// monitor that is disposed leaves the providers it shared with a running one
// no longer forwarding removals.
GstDeviceMonitor* monitor() {
    std::lock_guard<std::mutex> g(g_cam.monitor_lock);
    if (!g_cam.monitor) {
        g_cam.monitor = gst_device_monitor_new();
        gst_device_monitor_add_filter(g_cam.monitor, kVideoSource, nullptr);
        gst_ref<GstBus> bus(gst_device_monitor_get_bus(g_cam.monitor));
        gst_bus_set_sync_handler(bus.p, on_monitor_message, nullptr, nullptr);
    }
    return GST_DEVICE_MONITOR(gst_object_ref(g_cam.monitor));
}

GList* list_devices() {
    gst_ref<GstDeviceMonitor> mon(monitor());
    return gst_device_monitor_get_devices(mon.p);
}

GstDevice* find_device(const std::string& key, std::string* path) {
    if (key.empty()) return nullptr;
    GstDevice* found = nullptr;
    GList* devs = list_devices();
    for (GList* l = devs; l && !found; l = l->next) {
        auto* dev = GST_DEVICE(l->data);
        std::string p;
        if (device_key(dev, &p) == key) {
            found = GST_DEVICE(gst_object_ref(dev));
            *path = p;
        }
    }
    g_list_free_full(devs, gst_object_unref);
    return found;
}

GstBusSyncReply on_monitor_message(GstBus*, GstMessage* msg, gpointer) {
    if (g_cam.watch_live.load()) {
        uint64_t what = 0;
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_DEVICE_ADDED) what = GM_CAM_DEVICE_ARRIVAL;
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_DEVICE_REMOVED) what = GM_CAM_DEVICE_REMOVED;
        if (what) gm_post_message(g_cam.watch_window.load(), GM_WM_DEVICE_CHANGE, what, 0);
    }
    // A dropped message is the handler's to release; kept, it would hold its source.
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

void free_monitor() {
    GstDeviceMonitor* mon = nullptr;
    {
        std::lock_guard<std::mutex> g(g_cam.monitor_lock);
        std::swap(mon, g_cam.monitor);
    }
    if (!mon) return;
    g_cam.watch_live.store(false);
    gst_device_monitor_stop(mon);
    gst_ref<GstBus> bus(gst_device_monitor_get_bus(mon));
    gst_bus_set_sync_handler(bus.p, nullptr, nullptr, nullptr);
    gst_object_unref(mon);
}

int open_errno(const std::string& path) {
    if (path.empty()) return 0;
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno;
}

bool mentions(const std::string& text, int err) { return text.find(g_strerror(err)) != std::string::npos; }

// Access denied and busy win over everything; a vanished device or the end of
// the stream is a lost camera; anything else is lost once frames have come.
void classify(const bus_failure& f, const std::string& path, bool had_sample, int* code, int64_t* err_code) {
    if (f.eos) {
        *code = GM_CAM_LOST;
        *err_code = GM_CAM_ERR_DEVICE_LOST;
        return;
    }
    int err = 0;
    const bool resource = f.domain == GST_RESOURCE_ERROR;
    if (resource && (f.code == GST_RESOURCE_ERROR_OPEN_READ || f.code == GST_RESOURCE_ERROR_OPEN_WRITE ||
                     f.code == GST_RESOURCE_ERROR_OPEN_READ_WRITE)) {
        // GStreamer keeps the open's errno only in the debug text; asking the
        // device node again is the reliable way to learn it.
        err = open_errno(path);
        if (err != EACCES && err != EPERM && err != EBUSY) {
            if (mentions(f.debug, EACCES))
                err = EACCES;
            else if (mentions(f.debug, EPERM))
                err = EPERM;
            else if (mentions(f.debug, EBUSY))
                err = EBUSY;
        }
    }
    if ((resource && f.code == GST_RESOURCE_ERROR_NOT_AUTHORIZED) || err == EACCES || err == EPERM) {
        *code = GM_CAM_ACCESS_DENIED;
        *err_code = GM_CAM_ERR_ACCESS_DENIED;
    } else if ((resource && f.code == GST_RESOURCE_ERROR_BUSY) || err == EBUSY) {
        *code = GM_CAM_IN_USE;
        *err_code = GM_CAM_ERR_IN_USE;
    } else if (resource && f.code == GST_RESOURCE_ERROR_NOT_FOUND) {
        *code = had_sample ? GM_CAM_LOST : GM_CAM_FAILED;
        *err_code = had_sample ? GM_CAM_ERR_DEVICE_LOST : kErrNotFound;
    } else {
        *code = had_sample ? GM_CAM_LOST : GM_CAM_FAILED;
        *err_code = kErrSystem | (err & 0xFFFF);
    }
}

GstBusSyncReply on_pipeline_message(GstBus*, GstMessage* msg, gpointer) {
    const GstMessageType type = GST_MESSAGE_TYPE(msg);
    if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_EOS) {
        // Dropped messages are ours to release: each would hold its element, and so
        // the whole pipeline, after the capture ends.
        gst_message_unref(msg);
        return GST_BUS_DROP;
    }
    bus_failure f;
    if (type == GST_MESSAGE_EOS) {
        f.eos = true;
    } else {
        GError* err = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &err, &debug);
        if (err) {
            f.domain = err->domain;
            f.code = err->code;
            g_error_free(err);
        }
        if (debug) f.debug = debug;
        g_free(debug);
    }
    {
        std::lock_guard<std::mutex> g(g_cam.wait_lock);
        if (!g_cam.failed) {
            g_cam.failed = true;
            g_cam.failure = std::move(f);
        }
        g_cam.wake.notify_one();
    }
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

GstFlowReturn on_new_sample(GstAppSink*, gpointer) {
    {
        // Notified under the lock: a stop that later takes it is then ordered after
        // this wake, which ThreadSanitizer cannot learn from the pipeline's own join.
        std::lock_guard<std::mutex> g(g_cam.wait_lock);
        g_cam.sample_queued = true;
        g_cam.wake.notify_one();
    }
    return GST_FLOW_OK;
}

// Converts one sample into the store; a frame that cannot be read is dropped.
void copy_frame(GstSample* sample, gm_convert_state* convert) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!caps || !buf || !gst_video_info_from_caps(&info, caps)) return;
    GstVideoFrame vf;
    if (!gst_video_frame_map(&vf, &info, buf, GST_MAP_READ)) return;
    const int w = GST_VIDEO_FRAME_WIDTH(&vf), h = GST_VIDEO_FRAME_HEIGHT(&vf);
    bool published = false;
    if (w > 0 && h > 0) {
        if (uint8_t* dst = gm_frames_begin_write(w, h)) {
            published = gm_convert_to_bgrx(&vf, dst, convert);
            gm_frames_end_write(published ? 1 : 0);
        }
    }
    gst_video_frame_unmap(&vf);
    if (published) {
        if (gm_cam_frame_ready_fn fn = g_cam.frame_ready.load()) fn();
    }
}

// Builds and links the pipeline around the device's element (which it takes
// over); null when an element is missing or the chain does not link.
GstElement* build_pipeline(GstElement* src, const gm_cam_mode* mode, bool jpeg, GstAppSink** sink_out) {
    GstElement* pipe = gst_pipeline_new("gm-capture");
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* dec = jpeg ? gst_element_factory_make("jpegdec", nullptr) : nullptr;
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!pipe || !filter || (jpeg && !dec) || !sink) {
        for (GstElement* e : {pipe, src, filter, dec, sink})
            if (e) gst_object_unref(gst_object_ref_sink(e));
        return nullptr;
    }
    if (mode) {
        GstCaps* c = caps_for_mode(*mode);
        g_object_set(filter, "caps", c, nullptr);
        gst_caps_unref(c);
    }
    // Any raw format in ordinary memory: the capture thread converts it itself.
    GstCaps* raw = gst_caps_new_empty_simple("video/x-raw");
    // Only the newest frame matters; never let the camera wait on us.
    g_object_set(sink, "caps", raw, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, "emit-signals", FALSE, nullptr);
    gst_caps_unref(raw);
    gst_bin_add_many(GST_BIN(pipe), src, filter, sink, nullptr);
    if (dec) gst_bin_add(GST_BIN(pipe), dec);
    const bool linked = gst_element_link(src, filter) &&
                        (dec ? gst_element_link_many(filter, dec, sink, nullptr) : gst_element_link(filter, sink));
    if (!linked) {
        gst_object_unref(pipe);
        return nullptr;
    }
    *sink_out = GST_APP_SINK(sink);
    return pipe;
}

void post_status(gm_window window, int code, int64_t err_code) {
    if (!g_cam.stop.load()) gm_post_message(window, GM_WM_CAMERA_STATUS, static_cast<uint64_t>(code), err_code);
}

void capture_thread(gm_window window, std::string key) {
    std::string path;
    GstDevice* dev = find_device(key, &path);
    if (!dev) {
        post_status(window, GM_CAM_FAILED, kErrNotFound);
        return;
    }
    std::vector<gm_cam_mode> modes(kMaxCandidates);
    GstCaps* dev_caps = gst_device_get_caps(dev);
    const int n = expand_caps(dev_caps, modes.data(), kMaxCandidates);
    const int best = gm_cam_choose_mode(modes.data(), n);
    // With no usable mode the device keeps its own; decode it if that is JPEG.
    bool jpeg = best >= 0 ? std::strcmp(modes[best].format, "image/jpeg") == 0
                          : (dev_caps && gst_caps_get_size(dev_caps) > 0 &&
                             gst_structure_has_name(gst_caps_get_structure(dev_caps, 0), "image/jpeg"));
    if (dev_caps) gst_caps_unref(dev_caps);
    GstElement* src = gst_device_create_element(dev, nullptr);
    gst_object_unref(dev);

    GstAppSink* sink = nullptr;
    GstElement* pipe = src ? build_pipeline(src, best >= 0 ? &modes[best] : nullptr, jpeg, &sink) : nullptr;
    if (!pipe) {
        post_status(window, GM_CAM_FAILED, kErrSystem);
        return;
    }
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_new_sample;
    gst_app_sink_set_callbacks(sink, &callbacks, nullptr, nullptr);
    GstBus* bus = gst_element_get_bus(pipe);
    gst_bus_set_sync_handler(bus, on_pipeline_message, nullptr, nullptr);

    // Publish, and read `stop` in the same hold: a stopper either finds the
    // pipeline here or this thread sees its stop.
    bool stopping = false;
    {
        std::lock_guard<std::mutex> g(g_cam.lock);
        g_cam.pipeline = pipe;
        stopping = g_cam.stop.load() != 0;
    }

    bool had_sample = false;
    gm_convert_state convert;
    if (!stopping) {
        const GstStateChangeReturn ret = gst_element_set_state(pipe, GST_STATE_PLAYING);
        gm_trace_once("pipeline-playing");
        if (ret == GST_STATE_CHANGE_FAILURE) {
            // The element said why on the bus, synchronously, before failing.
            bus_failure f;
            {
                std::lock_guard<std::mutex> g(g_cam.wait_lock);
                f = g_cam.failure;
            }
            int code = 0;
            int64_t err_code = 0;
            classify(f, path, false, &code, &err_code);
            post_status(window, code, err_code);
        } else {
            for (;;) {
                bus_failure f;
                bool failed = false;
                {
                    std::unique_lock<std::mutex> g(g_cam.wait_lock);
                    g_cam.wake.wait(g, [] { return g_cam.stop.load() || g_cam.sample_queued || g_cam.failed; });
                    if (g_cam.stop.load()) break;
                    // Frames already queued before an error still count.
                    failed = g_cam.failed && !g_cam.sample_queued;
                    if (failed) f = g_cam.failure;
                    g_cam.sample_queued = false;
                }
                if (failed) {
                    int code = 0;
                    int64_t err_code = 0;
                    classify(f, path, had_sample, &code, &err_code);
                    post_status(window, code, err_code);
                    break;
                }
                while (GstSample* sample = gst_app_sink_try_pull_sample(sink, 0)) {
                    if (g_cam.stop.load()) {
                        gst_sample_unref(sample);
                        break;
                    }
                    g_cam.last_sample_ns.store(gm_mono_ns());
                    gm_trace_once("first-frame");
                    copy_frame(sample, &convert);
                    gst_sample_unref(sample);
                    if (!had_sample) {
                        had_sample = true;
                        post_status(window, GM_CAM_STARTED, 0);
                    }
                }
            }
        }
    }

    {
        std::lock_guard<std::mutex> g(g_cam.lock);
        g_cam.pipeline = nullptr;
    }
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipe);
}

void stop_thread() {
    if (!g_cam.thread.joinable()) return;
    g_cam.stop.exchange(1);
    GstElement* pipe = nullptr;
    {
        std::lock_guard<std::mutex> g(g_cam.lock);
        if (g_cam.pipeline) pipe = GST_ELEMENT(gst_object_ref(g_cam.pipeline));
    }
    { std::lock_guard<std::mutex> g(g_cam.wait_lock); }
    g_cam.wake.notify_all();
    if (pipe) {
        // Stops the device at once, even while the thread is still starting it.
        gst_element_set_state(pipe, GST_STATE_NULL);
        gst_object_unref(pipe);
    }
    g_cam.thread.join();
    {
        // The pipeline's streaming threads have ended, each wake made under this lock;
        // taking it orders them before what follows, for ThreadSanitizer too.
        std::lock_guard<std::mutex> g(g_cam.wait_lock);
    }
    if (g_cam.window) gm_msgq_remove(g_cam.window, GM_WM_CAMERA_STATUS);
}

}  // namespace

int gm_cam_init() {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
        if (err) g_error_free(err);
        return 0;
    }
    for (const char* name : {"capsfilter", "jpegdec", "appsink"}) {
        GstElementFactory* f = gst_element_factory_find(name);
        if (!f) return 0;
        gst_object_unref(f);
    }
    return 1;
}

void gm_cam_shutdown() {
    stop_thread();
    free_monitor();
}

int gm_cam_enumerate(gm_cam_device* list, int max) {
    if (!list || max < 1) return 0;
    int n = 0;
    GList* devs = list_devices();
    for (GList* l = devs; l && n < max; l = l->next) {
        auto* dev = GST_DEVICE(l->data);
        const std::string key = device_key(dev, nullptr);
        // A key that does not fit would never match again: leave the device out.
        if (key.empty() || key.size() >= sizeof list[n].id) continue;
        gchar* name = gst_device_get_display_name(dev);
        // Without a name the camera could never be shared: sharing needs one to
        // announce. A long one is cut on a character boundary, as every text is.
        if (!name || !name[0]) {
            g_free(name);
            continue;
        }
        gm_cam_device& d = list[n];
        std::memcpy(d.id, key.c_str(), key.size() + 1);
        gm_utf8_copy(d.name, sizeof d.name, name);
        g_free(name);
        ++n;
    }
    g_list_free_full(devs, gst_object_unref);
    gm_trace_once("devices-listed");
    return n;
}

void gm_cam_watch_devices(gm_window window) {
    g_cam.watch_live.store(false);
    g_cam.watch_window.store(window);
    gst_ref<GstDeviceMonitor> mon(monitor());
    // Devices already present announce themselves during the start; only later changes are news.
    gst_device_monitor_start(mon.p);
    g_cam.watch_live.store(true);
}

void gm_cam_start(gm_window window, const char* key) {
    stop_thread();
    g_cam.window = window;
    std::string k = key ? key : "";
    // The list never holds such a key, so it cannot name a device.
    if (k.size() > 511) k.clear();
    g_cam.stop.store(0);
    {
        std::lock_guard<std::mutex> g(g_cam.wait_lock);
        g_cam.sample_queued = false;
        g_cam.failed = false;
        g_cam.failure = bus_failure{};
    }
    gm_frames_reset();
    try {
        g_cam.thread = std::thread(capture_thread, window, std::move(k));
    } catch (const std::system_error& e) {
        const int err = e.code().value();
        gm_post_message(window, GM_WM_CAMERA_STATUS, GM_CAM_FAILED, err > 0 ? (kErrSystem | (err & 0xFFFF)) : err);
    }
}

void gm_cam_stop() { stop_thread(); }

void gm_cam_set_frame_ready(gm_cam_frame_ready_fn fn) { g_cam.frame_ready.store(fn); }

int gm_cam_caps_to_modes(const char* caps, gm_cam_mode* out, int max) {
    if (!caps || !out || max < 1) return 0;
    GstCaps* c = gst_caps_from_string(caps);
    if (!c) return 0;
    const int n = expand_caps(c, out, max);
    gst_caps_unref(c);
    return n;
}

int64_t gm_cam_last_sample_ns() { return g_cam.last_sample_ns.load(); }

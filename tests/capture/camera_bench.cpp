// Capture cost from the fake camera at 1080p30: CPU time of the capture
// thread per frame, and the time from taking a sample off the pipeline to the
// frame being published in the store.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gst/gst.h>

#include <string>

#include "capture/camera.h"
#include "capture/frame_store.h"

namespace {

// With CLOCK_THREAD_CPUTIME_ID this reads the calling thread's own CPU time, so it must be called
// on the thread being measured.
int64_t ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// getrusage reports seconds and microseconds; they are joined as microseconds and then scaled to
// nanoseconds.
int64_t process_cpu_ns() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (static_cast<int64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec +
            ru.ru_stime.tv_usec) *
           1000;
}

// Written only by the capture thread's frame-ready call while a run lasts.
struct sample_stats {
    // Atomic because the benchmark thread polls this count while the capture thread raises it.
    std::atomic<int> frames{0};
    std::atomic<int64_t> first_cpu{0}, last_cpu{0};
    std::atomic<int64_t> latency_sum{0}, latency_max{0};
};
sample_stats g_stats;

// Runs on the capture thread once a frame is ready, so the thread clock read here is the capture
// thread's. The time since the sample was taken is the latency.
void on_frame() {
    const int64_t now = ns(CLOCK_MONOTONIC);
    const int64_t cpu = ns(CLOCK_THREAD_CPUTIME_ID);
    const int64_t lat = now - gm_cam_last_sample_ns();
    // fetch_add returns the count before the addition, so 0 marks the first frame of a run. That
    // frame sets the CPU baseline and leaves no latency.
    if (g_stats.frames.fetch_add(1) == 0) {
        g_stats.first_cpu = cpu;
        return;  // the first frame also pays for the pipeline's start
    }
    g_stats.last_cpu = cpu;
    g_stats.latency_sum += lat;
    // Reading and then storing is enough without a compare-and-swap, as this thread is the only
    // writer during a run.
    g_stats.latency_max = std::max(g_stats.latency_max.load(), lat);
}

// Built on the first use of a static local and then kept for later modes. The environment has to
// be set before gm_cam_init, because GStreamer reads its plugin path and registry location when it
// starts.
struct Setup {
    Setup() {
        // Entries are separated by semicolons and hold a name, a device path and a mode. The paths
        // are the keys that the benchmarks below pass in.
        setenv("GM_FAKECAM_DEVICES",
               "Bench YUY2:/dev/gmbench-yuy2:1920x1080@30/YUY2;"
               "Bench NV12:/dev/gmbench-nv12:1920x1080@30/NV12;"
               "Bench MJPEG:/dev/gmbench-mjpg:1920x1080@30/image/jpeg",
               1);
        setenv("GST_PLUGIN_PATH", GM_FAKECAM_DIR, 1);
        setenv("GST_REGISTRY", GM_GST_REGISTRY, 1);
        ok = gm_cam_init();
        gm_frames_init();
        window = gm_msgq_create();
        gm_cam_set_frame_ready(on_frame);
    }
    int ok = 0;
    // The queue given to gm_cam_start for its messages. Nothing in this benchmark takes from it.
    gm_window window = nullptr;
};

// Runs one capture up to kFrames and reports its cost through counters. The benchmark's own time
// also includes start and stop, so the counters are the figures to read.
void capture(benchmark::State& st, const char* key) {
    static Setup setup;
    if (!setup.ok) {
        st.SkipWithError("no GStreamer");
        return;
    }
    // Three seconds' worth at 30 frames a second, well inside the ten-second limit below.
    constexpr int kFrames = 90;
    for (auto _ : st) {
        // Setting the count to zero also makes on_frame take a new CPU baseline, so first_cpu and
        // last_cpu need no reset.
        g_stats.frames = 0;
        g_stats.latency_sum = 0;
        g_stats.latency_max = 0;
        gm_cam_start(setup.window, key);
        // One deadline serves both waits, so a camera that delivers nothing ends the run after ten
        // seconds instead of hanging it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waiting for the second frame keeps the pipeline's start out of the process CPU figure.
        while (g_stats.frames.load() < 2 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int64_t cpu0 = process_cpu_ns();
        const int frames0 = g_stats.frames.load();
        while (g_stats.frames.load() < kFrames && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int64_t cpu1 = process_cpu_ns();
        // Can be above kFrames, since the loop looks only every 5 ms. The count is therefore read
        // again and not assumed to be 90.
        const int frames1 = g_stats.frames.load();
        gm_cam_stop();
        if (frames1 < kFrames) {
            st.SkipWithError("too few frames");
            return;
        }
        // The first frame leaves no latency, so 90 frames give 89 values for the mean latency.
        const double measured = frames1 - 1;
        st.counters["frames"] = frames1;
        st.counters["thread_cpu_ms_per_frame"] =
            static_cast<double>(g_stats.last_cpu - g_stats.first_cpu) / (measured - 1) / 1e6;
        st.counters["sample_to_publish_ms_mean"] = static_cast<double>(g_stats.latency_sum) / measured / 1e6;
        st.counters["sample_to_publish_ms_max"] = static_cast<double>(g_stats.latency_max) / 1e6;
        // Includes the fake camera's own drawing and encoding, and decode/convert.
        st.counters["process_cpu_ms_per_frame"] =
            static_cast<double>(cpu1 - cpu0) / std::max(1, frames1 - frames0) / 1e6;
    }
}

// The fake camera's own cost in the same mode: its element straight into a fakesink,
// so that capture's share is the difference of the two process figures.
void source_alone(benchmark::State& st, const char* path) {
    static Setup setup;
    if (!setup.ok) {
        st.SkipWithError("no GStreamer");
        return;
    }
    GstDeviceMonitor* mon = gst_device_monitor_new();
    gst_device_monitor_add_filter(mon, "Video/Source", nullptr);
    GList* devs = gst_device_monitor_get_devices(mon);
    GstElement* src = nullptr;
    // Stops at the first device whose path matches; the loop condition ends the walk once src is
    // set.
    for (GList* l = devs; l && !src; l = l->next) {
        GstStructure* props = gst_device_get_properties(GST_DEVICE(l->data));
        // The string belongs to props, so it must be compared before the structure is freed.
        const char* p = props ? gst_structure_get_string(props, "device.path") : nullptr;
        if (p && std::string(p) == path) src = gst_device_create_element(GST_DEVICE(l->data), nullptr);
        if (props) gst_structure_free(props);
    }
    g_list_free_full(devs, gst_object_unref);
    gst_object_unref(mon);
    if (!src) {
        st.SkipWithError("no such fake camera");
        return;
    }
    GstElement* pipe = gst_pipeline_new(nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Without sync the sink takes buffers as they come and does not wait for the clock.
    g_object_set(sink, "sync", FALSE, nullptr);
    // The bin takes ownership of both elements, so releasing the pipeline at the end releases them
    // too.
    gst_bin_add_many(GST_BIN(pipe), src, sink, nullptr);
    gst_element_link(src, sink);
    for (auto _ : st) {
        gst_element_set_state(pipe, GST_STATE_PLAYING);
        // Half a second to get going, so start-up cost stays out of the measured three seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int64_t cpu0 = process_cpu_ns();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const int64_t cpu1 = process_cpu_ns();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Stops the streaming threads; a pipeline has to be back in the NULL state before its last
        // reference goes.
        gst_element_set_state(pipe, GST_STATE_NULL);
        // Live at 30 frames a second.
        st.counters["process_cpu_ms_per_frame"] = static_cast<double>(cpu1 - cpu0) / (secs * 30.0) / 1e6;
    }
    gst_object_unref(pipe);
}

void BM_Capture1080p30_YUY2(benchmark::State& st) { capture(st, "/dev/gmbench-yuy2"); }
void BM_Capture1080p30_NV12(benchmark::State& st) { capture(st, "/dev/gmbench-nv12"); }
void BM_Capture1080p30_MJPEG(benchmark::State& st) { capture(st, "/dev/gmbench-mjpg"); }
void BM_SourceAlone1080p30_YUY2(benchmark::State& st) { source_alone(st, "/dev/gmbench-yuy2"); }
void BM_SourceAlone1080p30_NV12(benchmark::State& st) { source_alone(st, "/dev/gmbench-nv12"); }
void BM_SourceAlone1080p30_MJPEG(benchmark::State& st) { source_alone(st, "/dev/gmbench-mjpg"); }

// One iteration, because each lasts seconds and would overwrite the counters of the one before.
// Capture and source alone are registered in pairs, so the two figures to subtract stand next to
// each other.
BENCHMARK(BM_Capture1080p30_YUY2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceAlone1080p30_YUY2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capture1080p30_NV12)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceAlone1080p30_NV12)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capture1080p30_MJPEG)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceAlone1080p30_MJPEG)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

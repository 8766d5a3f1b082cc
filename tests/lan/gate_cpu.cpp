// Runs a GStreamer pipeline with a valve named "gate" and measures this process's
// CPU with the gate shut, open, then shut again, all in one run of the source: what
// the elements behind the gate cost is then measured like the program's own serving
// add (one process, a state between two without), and the source's drift from run
// to run leaves it alone. Used by tools/bench.sh.
//
//   gate_cpu WARM_S MEASURE_S SETTLE_S 'pipeline description'
//
// Prints "shut P", "open P", "shut P" (percent of one core), one line each.
#include <gst/gst.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An error on the bus (a port in use, an element that failed) makes the figures void.
bool failed(GstElement* pipe) {
    GstBus* bus = gst_element_get_bus(pipe);
    GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!m) return false;
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    std::fprintf(stderr, "gate_cpu: %s\n", e ? e->message : "pipeline error");
    if (e) g_error_free(e);
    gst_message_unref(m);
    return true;
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

double measure(double secs) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    sleep_s(secs);
    const double c1 = cpu_seconds();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
    return 100.0 * (c1 - c0) / wall.count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: gate_cpu WARM_S MEASURE_S SETTLE_S 'pipeline with a valve named gate'\n");
        return 2;
    }
    const double warm = std::atof(argv[1]), secs = std::atof(argv[2]), settle = std::atof(argv[3]);
    gst_init(nullptr, nullptr);
    GError* err = nullptr;
    GstElement* pipe = gst_parse_launch(argv[4], &err);
    if (!pipe) {
        std::fprintf(stderr, "gate_cpu: %s\n", err ? err->message : "no pipeline");
        if (err) g_error_free(err);
        return 1;
    }
    if (err) g_error_free(err);  // a warning about an optional part
    GstElement* gate = gst_bin_get_by_name(GST_BIN(pipe), "gate");
    if (!gate) {
        std::fprintf(stderr, "gate_cpu: the pipeline has no element named gate\n");
        gst_object_unref(pipe);
        return 1;
    }
    g_object_set(gate, "drop", TRUE, nullptr);
    int rc = 0;
    if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::fprintf(stderr, "gate_cpu: the pipeline does not play\n");
        rc = 1;
    } else {
        std::printf("playing\n");
        std::fflush(stdout);
        sleep_s(warm);
        std::printf("shut %.2f\n", measure(secs));
        std::fflush(stdout);
        g_object_set(gate, "drop", FALSE, nullptr);
        sleep_s(settle);
        std::printf("open %.2f\n", measure(secs));
        std::fflush(stdout);
        g_object_set(gate, "drop", TRUE, nullptr);
        sleep_s(settle);
        std::printf("shut %.2f\n", measure(secs));
        std::fflush(stdout);
        if (failed(pipe)) rc = 1;
    }
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(gate);
    gst_object_unref(pipe);
    return rc;
}

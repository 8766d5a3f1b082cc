// The window showing the fake camera: CPU use of the whole program (share of one core)
// and the age of the picture at paint (capture thread's sample to the end of the paint).
//   window_bench SECONDS WINDOW_WIDTH   (run by window_bench.sh on a display of its own)
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "app/adapters.h"
#include "app/gtk_window.h"
#include "capture/camera.h"
#include "capture/frame_store.h"
#include "support/window_queue.h"

namespace {

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Bench {
    int seconds = 10;
    int width = 1280;
    gm_settings settings{};
    gm_msgq* queue = nullptr;
    gm_gtk_window* window = nullptr;
    bool measuring = false;
    std::vector<double> ages_ms;
    int64_t start_ns = 0;
    double start_cpu = 0;
};
Bench g;

void on_paint() {
    if (!g.measuring) return;
    const int64_t sample = gm_cam_last_sample_ns();
    if (sample > 0) g.ages_ms.push_back(static_cast<double>(mono_ns() - sample) / 1e6);
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void on_activate(GtkApplication* app, gpointer) {
    gm_settings_defaults(&g.settings);
    // A saved rectangle of the wanted width (openbox adds 2 to the width, 25 to the height).
    g.settings.window_valid = 1;
    g.settings.window_w = g.width + 2;
    g.settings.window_h = g.width * 9 / 16 + 36 + 25;
    g.queue = gmtest::window_queue(&g.window);
    g.window = gm_gtk_window_new(app, &g.settings, gm_program_capture(), gm_program_remote(), g.queue);
    gm_gtk_window_set_paint_hook(on_paint);
    // Two seconds to settle, then the measured period.
    g_timeout_add(
        2000,
        [](gpointer) -> gboolean {
            g.measuring = true;
            g.start_ns = mono_ns();
            g.start_cpu = cpu_s();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    g_timeout_add(
        static_cast<guint>(2000 + g.seconds * 1000),
        [](gpointer) -> gboolean {
            const double wall = static_cast<double>(mono_ns() - g.start_ns) / 1e9;
            const double cpu = cpu_s() - g.start_cpu;
            int fw = 0, fh = 0;
            if (gm_frames_begin_read(&fw, &fh)) gm_frames_end_read();
            int cw = 0, ch = 0;
            gtk_window_get_size(gm_gtk_window_widget(g.window), &cw, &ch);
            std::printf(
                "picture %dx%d in a %dx%d window: CPU %.1f%% of one core, %zu paints (%.1f/s), "
                "picture age at paint median %.1f ms, p95 %.1f ms\n",
                fw, fh, cw, ch, 100.0 * cpu / wall, g.ages_ms.size(), static_cast<double>(g.ages_ms.size()) / wall,
                pct(g.ages_ms, 0.5), pct(g.ages_ms, 0.95));
            gtk_widget_destroy(GTK_WIDGET(gm_gtk_window_widget(g.window)));
            g.window = nullptr;
            g_application_quit(G_APPLICATION(g_application_get_default()));
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g.seconds = std::max(1, std::atoi(argv[1]));
    if (argc > 2) g.width = std::max(320, std::atoi(argv[2]));
    gdk_set_allowed_backends("x11");
    gm_frames_init();
    if (!gm_cam_init()) {
        std::fprintf(stderr, "no camera support\n");
        return 1;
    }
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    char* args[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, args);
    gm_cam_shutdown();
    gm_frames_free();
    g_object_unref(app);
    gm_msgq_destroy(g.queue);
    return status;
}

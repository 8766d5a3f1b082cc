// The main window over this PC's cameras, as the program builds it, printing a line
// "start <wall-clock ms>" each time the window core starts a camera. Ends on SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <ctime>

#include "app/adapters.h"
#include "app/gtk_window.h"
#include "capture/camera.h"
#include "capture/frame_store.h"
#include "support/window_queue.h"

namespace {

long long wall_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class LoggedCapture final : public gm_ui_capture {
public:
    int enumerate(gm_ui_camera* list, int max) override { return cam_.enumerate(list, max); }
    void watch_devices(gm_window window) override { cam_.watch_devices(window); }
    void start(gm_window window, const char* key) override {
        std::printf("start %lld\n", wall_ms());
        std::fflush(stdout);
        cam_.start(window, key);
    }
    void stop() override { cam_.stop(); }

private:
    gm_ui_capture& cam_ = *gm_program_capture();
};

struct Driver {
    gm_settings settings{};
    gm_msgq* queue = nullptr;
    gm_gtk_window* window = nullptr;
    LoggedCapture capture;
};
// Global because the callbacks below are captureless lambdas handed to C.
Driver g;

void on_activate(GtkApplication* app, gpointer) {
    gm_settings_defaults(&g.settings);
    g.queue = gmtest::window_queue(&g.window);
    g.window = gm_gtk_window_new(app, &g.settings, &g.capture, gm_program_remote(), g.queue);
    g_signal_connect(gm_gtk_window_widget(g.window), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         g.window = nullptr;
                         gm_msgq_close(g.queue);
                         g_application_quit(g_application_get_default());
                     }),
                     nullptr);
}

}  // namespace

int main() {
    gdk_set_allowed_backends("x11");
    gm_frames_init();
    if (!gm_cam_init()) {
        std::fprintf(stderr, "no camera support\n");
        return 1;
    }
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            if (g.window) gm_gtk_window_close(g.window);
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    char arg0[] = "camera_list_driver";
    char* args[] = {arg0, nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, args);
    gm_cam_shutdown();
    gm_frames_free();
    g_object_unref(app);
    gm_msgq_destroy(g.queue);
    return status;
}

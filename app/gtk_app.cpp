// Program entry: one copy per session bus, the start and stop order of the modules,
// and the bridge from the message queue and the signals to the GTK main loop.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <initializer_list>

#include "app/adapters.h"
#include "app/gtk_window.h"
#include "capture/camera.h"
#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "lan/share.h"
#include "settings/settings.h"

namespace {

constexpr const char* kAppId = "io.github.glimmora.Glimmora";

struct gm_app {
    GtkApplication* gtk = nullptr;
    gm_settings settings{};
    gm_msgq* queue = nullptr;
    gm_gtk_window* window = nullptr;
    guint queue_source = 0;
    GtkWidget* startup_box = nullptr;  // the "no camera support" box while it runs
    bool started = false;
    bool cam_ready = false;
    int exit_code = 0;
};

gboolean on_queue(gint, GIOCondition, gpointer data) {
    auto* app = static_cast<gm_app*>(data);
    if (!app->window) {
        // Nobody takes messages any more; a readable eventfd would wake this for ever.
        app->queue_source = 0;
        return G_SOURCE_REMOVE;
    }
    gm_gtk_window_drain(app->window);
    return G_SOURCE_CONTINUE;
}

gboolean on_terminate(gpointer data) {
    auto* app = static_cast<gm_app*>(data);
    if (app->window) {
        // Saves, ends every menu and dialog, then the window goes and with it the program.
        gm_gtk_window_close(app->window);
    } else if (app->startup_box) {
        gtk_dialog_response(GTK_DIALOG(app->startup_box), GTK_RESPONSE_DELETE_EVENT);
    } else {
        g_application_quit(G_APPLICATION(app->gtk));
    }
    return G_SOURCE_CONTINUE;
}

// The main window's end is the program's end, whatever else still holds the application.
void on_window_gone(GtkWidget*, gpointer data) {
    auto* app = static_cast<gm_app*>(data);
    app->window = nullptr;
    // Posts from now on are dropped and the eventfd is left unreadable.
    gm_msgq_close(app->queue);
    if (app->queue_source) {
        g_source_remove(app->queue_source);
        app->queue_source = 0;
    }
    g_application_quit(G_APPLICATION(app->gtk));
}

void on_activate(GtkApplication* gtk, gpointer data) {
    auto* app = static_cast<gm_app*>(data);
    if (app->window) {
        // Another start of the program: bring this window forward instead.
        GtkWindow* w = gm_gtk_window_widget(app->window);
        gtk_window_deiconify(w);
        gtk_window_present(w);
        return;
    }
    if (app->started) return;
    app->started = true;

    gm_frames_init();
    gm_jpeg_init();  // a codec that cannot start fails later, picture by picture
    if (!gm_cam_init()) {
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                                "Camera support (GStreamer) is not available on this PC.");
        gtk_window_set_title(GTK_WINDOW(box), "Glimmora");
        app->startup_box = box;
        gtk_dialog_run(GTK_DIALOG(box));
        app->startup_box = nullptr;
        gtk_widget_destroy(box);
        app->exit_code = 1;
        return;
    }
    app->cam_ready = true;
    gm_cam_set_frame_ready(gm_share_frame_ready);  // wakes the sharing encoder
    gm_settings_load(&app->settings);

    app->queue = gm_msgq_create();
    // The queue must be drained while a modal dialog runs its nested loop, or what
    // arrives meanwhile waits until the dialog closes.
    GSource* src = g_unix_fd_source_new(gm_msgq_fd(app->queue), G_IO_IN);
    g_source_set_callback(src, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_queue)), app, nullptr);
    g_source_set_can_recurse(src, TRUE);
    app->queue_source = g_source_attach(src, nullptr);
    g_source_unref(src);
    app->window = gm_gtk_window_new(gtk, &app->settings, gm_program_capture(), gm_program_remote(), app->queue,
                                    gm_program_share());
    g_signal_connect(gm_gtk_window_widget(app->window), "destroy", G_CALLBACK(on_window_gone), app);
}

}  // namespace

int main(int argc, char** argv) {
    // Placement and keep-above need X11; under Wayland this runs through Xwayland.
    gdk_set_allowed_backends("x11");
    gm_app app;
    app.gtk = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app.gtk, "activate", G_CALLBACK(on_activate), &app);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(sig, on_terminate, &app);

    // The command line is not read.
    const int status = g_application_run(G_APPLICATION(app.gtk), 1, argv);
    (void)argc;

    if (app.queue_source) g_source_remove(app.queue_source);
    if (app.cam_ready) gm_cam_shutdown();
    if (app.started) {
        gm_jpeg_free();
        gm_frames_free();
    }
    gm_msgq_close(app.queue);
    gm_msgq_destroy(app.queue);
    g_object_unref(app.gtk);
    return app.exit_code ? app.exit_code : status;
}

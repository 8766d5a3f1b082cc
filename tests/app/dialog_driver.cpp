// Opens dialogs one after another over a small parent window, each from inside a
// dispatched source the way the main window opens them from a message, and prints what
// each returned. Dialogs are separated by ",":
//   dialog_driver pin [--name NAME] [--wrong] [--clipboard TEXT] , connect [--clipboard TEXT]
// Output lines, each starting with the dialog's number from 1: "N label=..." for each text
// label once the dialog shows, "N text=..." whenever an entry changes, then "N result=R", "N id=..." (Connect by ID)
// and "N pin=...", and "N ticks=T": how often a 20 ms timer on the default context ran while it was open. Exit 0, or 3
// when a watchdog had to close a dialog.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/gtk_dialogs.h"

namespace {

struct Spec {
    bool connect = false;
    std::string name;
    bool has_name = false;
    int wrong = 0;
    std::string clipboard;
};

struct Driver {
    std::vector<Spec> specs;
    size_t current = 0;  // index of the open dialog
    GtkWidget* parent = nullptr;
    GMainLoop* loop = nullptr;
    int ticks = 0;
    bool labels_printed = false;
    bool timed_out = false;
};

void on_entry_changed(GtkEntry* entry, gpointer data) {
    const auto* d = static_cast<const Driver*>(data);
    std::printf("%zu text=%s\n", d->current + 1, gtk_entry_get_text(entry));
    std::fflush(stdout);
}

// Labels are printed once; entries report every change, so that a test can wait for a
// paste, which arrives asynchronously, before it presses the next key.
void watch_widgets(GtkWidget* w, gpointer data) {
    const auto* d = static_cast<const Driver*>(data);
    if (GTK_IS_LABEL(w) && !GTK_IS_BUTTON(gtk_widget_get_parent(w))) {
        std::printf("%zu label=%s\n", d->current + 1, gtk_label_get_text(GTK_LABEL(w)));
    }
    if (GTK_IS_ENTRY(w)) g_signal_connect(w, "changed", G_CALLBACK(on_entry_changed), data);
    if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), watch_widgets, data);
}

gboolean on_tick(gpointer data) {
    auto* d = static_cast<Driver*>(data);
    ++d->ticks;
    if (d->labels_printed) return G_SOURCE_CONTINUE;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (GTK_IS_DIALOG(w) && gtk_widget_get_mapped(w)) {
            watch_widgets(w, d);
            std::fflush(stdout);
            d->labels_printed = true;
        }
    }
    g_list_free(tops);
    return G_SOURCE_CONTINUE;
}

gboolean on_watchdog(gpointer data) {
    auto* d = static_cast<Driver*>(data);
    d->timed_out = true;
    // The dialogs go with their parent, which ends the nested loop.
    if (d->parent != nullptr) gtk_widget_destroy(d->parent);
    d->parent = nullptr;
    return G_SOURCE_REMOVE;
}

gboolean open_dialog(gpointer data) {
    auto* d = static_cast<Driver*>(data);
    const Spec& s = d->specs[d->current];
    const size_t n = d->current + 1;
    if (!s.clipboard.empty()) {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), s.clipboard.c_str(), -1);
    }
    d->ticks = 0;
    d->labels_printed = false;
    GtkWindow* parent = d->parent != nullptr ? GTK_WINDOW(d->parent) : nullptr;
    // Cancel must leave the caller's buffers as they were.
    char id[10] = "untouched";
    char pin[7] = "keep!!";
    const int result = s.connect ? gm_gtk_run_connect_dialog(parent, id, pin)
                                 : gm_gtk_run_pin_dialog(parent, s.has_name ? s.name.c_str() : nullptr, s.wrong, pin);
    std::printf("%zu result=%d\n", n, result);
    if (s.connect) std::printf("%zu id=%s\n", n, id);
    std::printf("%zu pin=%s\n", n, pin);
    std::printf("%zu ticks=%d\n", n, d->ticks);
    std::fflush(stdout);
    if (d->timed_out || ++d->current == d->specs.size()) {
        g_main_loop_quit(d->loop);
    } else {
        g_idle_add(open_dialog, d);
    }
    return G_SOURCE_REMOVE;
}

int usage() {
    std::fprintf(stderr, "usage: dialog_driver pin|connect [--name NAME] [--wrong] [--clipboard TEXT] [, ...]\n");
    return 2;
}

bool parse(int argc, char** argv, std::vector<Spec>* specs) {
    for (int i = 1; i < argc;) {
        const std::string kind = argv[i++];
        if (kind != "pin" && kind != "connect") return false;
        Spec s;
        s.connect = kind == "connect";
        for (; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == ",") {
                ++i;
                break;
            }
            if (arg == "--wrong") {
                s.wrong = 1;
            } else if (arg == "--name" && i + 1 < argc) {
                s.name = argv[++i];
                s.has_name = true;
            } else if (arg == "--clipboard" && i + 1 < argc) {
                s.clipboard = argv[++i];
            } else {
                return false;
            }
        }
        specs->push_back(s);
    }
    return !specs->empty();
}

}  // namespace

int main(int argc, char** argv) {
    Driver d;
    if (!parse(argc, argv, &d.specs)) return usage();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "dialog_driver: no display\n");
        return 2;
    }

    d.parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(d.parent), "Dialog driver");
    gtk_window_set_default_size(GTK_WINDOW(d.parent), 480, 320);
    gtk_widget_show(d.parent);

    d.loop = g_main_loop_new(nullptr, FALSE);
    const guint tick = g_timeout_add(20, on_tick, &d);
    const guint watchdog = g_timeout_add_seconds(60, on_watchdog, &d);
    g_idle_add(open_dialog, &d);
    g_main_loop_run(d.loop);

    g_source_remove(tick);
    if (!d.timed_out) g_source_remove(watchdog);
    if (d.parent != nullptr) gtk_widget_destroy(d.parent);
    g_main_loop_unref(d.loop);
    return d.timed_out ? 3 : 0;
}

// Opens one dialog over a small parent window, the way the main window does from inside
// a dispatched message, and prints what it returned:
//   dialog_driver pin [--name NAME] [--wrong] [--clipboard TEXT]
//   dialog_driver connect [--clipboard TEXT]
// Output lines: "label=..." for each text label of the dialog once it shows, then
// "result=N" with "pin=..."/"id=..." after OK, and "ticks=N" (a 20 ms timer on the default
// context, which must keep running while the dialog is open). Exit 0, or 3 when a
// watchdog had to close the dialog.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/dialogs.h"
#include "app/gtk_dialogs.h"

namespace {

struct Driver {
  std::string which;
  std::string name;
  bool has_name = false;
  int wrong = 0;
  std::string clipboard;
  GtkWidget* parent = nullptr;
  GMainLoop* loop = nullptr;
  int ticks = 0;
  bool labels_printed = false;
  bool timed_out = false;
  int exit_code = 0;
};

void collect_labels(GtkWidget* w, gpointer) {
  if (GTK_IS_LABEL(w) && !GTK_IS_BUTTON(gtk_widget_get_parent(w))) {
    std::printf("label=%s\n", gtk_label_get_text(GTK_LABEL(w)));
  }
  if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), collect_labels, nullptr);
}

gboolean on_tick(gpointer data) {
  auto* d = static_cast<Driver*>(data);
  ++d->ticks;
  if (!d->labels_printed) {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (GTK_IS_DIALOG(w) && gtk_widget_get_mapped(w)) {
        collect_labels(w, nullptr);
        std::fflush(stdout);
        d->labels_printed = true;
      }
    }
    g_list_free(tops);
  }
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
  if (!d->clipboard.empty()) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), d->clipboard.c_str(), -1);
  }
  GtkWindow* parent = GTK_WINDOW(d->parent);
  char id[10] = "";
  char pin[7] = "";
  int result;
  if (d->which == "pin") {
    result = gm_gtk_run_pin_dialog(parent, d->has_name ? d->name.c_str() : nullptr, d->wrong, pin);
  } else {
    result = gm_gtk_run_connect_dialog(parent, id, pin);
  }
  std::printf("result=%d\n", result);
  if (result == GM_DLG_OK) {
    if (d->which == "connect") std::printf("id=%s\n", id);
    std::printf("pin=%s\n", pin);
  }
  std::printf("ticks=%d\n", d->ticks);
  std::fflush(stdout);
  if (d->timed_out) d->exit_code = 3;
  g_main_loop_quit(d->loop);
  return G_SOURCE_REMOVE;
}

int usage() {
  std::fprintf(stderr, "usage: dialog_driver pin|connect [--name NAME] [--wrong] [--clipboard TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Driver d;
  if (argc < 2) return usage();
  d.which = argv[1];
  if (d.which != "pin" && d.which != "connect") return usage();
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--wrong") {
      d.wrong = 1;
    } else if (arg == "--name" && i + 1 < argc) {
      d.name = argv[++i];
      d.has_name = true;
    } else if (arg == "--clipboard" && i + 1 < argc) {
      d.clipboard = argv[++i];
    } else {
      return usage();
    }
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "dialog_driver: no display\n");
    return 2;
  }

  d.parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(d.parent), "Dialog driver");
  gtk_window_set_default_size(GTK_WINDOW(d.parent), 480, 320);
  gtk_widget_show(d.parent);

  d.loop = g_main_loop_new(nullptr, FALSE);
  const guint tick = g_timeout_add(20, on_tick, &d);
  const guint watchdog = g_timeout_add_seconds(30, on_watchdog, &d);
  g_idle_add(open_dialog, &d);
  g_main_loop_run(d.loop);

  g_source_remove(tick);
  if (!d.timed_out) g_source_remove(watchdog);
  if (d.parent != nullptr) gtk_widget_destroy(d.parent);
  g_main_loop_unref(d.loop);
  return d.exit_code;
}

#pragma once
// The main window on GTK 3: widgets, painting, input and the window-system side
// of the window core.
#include <gtk/gtk.h>

#include "app/ui.h"

struct gm_gtk_window;

// Builds, places and shows the window, then opens the saved source. share null leaves
// sharing out.
gm_gtk_window* gm_gtk_window_new(GtkApplication* app, gm_settings* settings, gm_ui_capture* capture,
                                 gm_ui_remote* remote, gm_window queue, gm_ui_share* share = nullptr);
GtkWindow* gm_gtk_window_widget(gm_gtk_window* w);
// Handles everything queued for the window.
void gm_gtk_window_drain(gm_gtk_window* w);
// A terminating signal: ends every menu and dialog over the window as if cancelled
// (saving first when there are any), then destroys the window from the main loop,
// which saves. Any number of calls.
void gm_gtk_window_close(gm_gtk_window* w);

// Measurement hook: called after each paint that drew a picture; null for none.
using gm_gtk_paint_fn = void (*)();
void gm_gtk_window_set_paint_hook(gm_gtk_paint_fn fn);

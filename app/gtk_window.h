#pragma once
// The main window on GTK 3: widgets, painting, input and the window-system side
// of the window core.
#include <gtk/gtk.h>

#include "app/ui.h"

struct gm_gtk_window;

// Builds, places and shows the window, then opens the saved source.
gm_gtk_window* gm_gtk_window_new(GtkApplication* app, gm_settings* settings,
                                 gm_ui_capture* capture, gm_window queue,
                                 gm_ui_share* share = nullptr);
GtkWindow* gm_gtk_window_widget(gm_gtk_window* w);
// Handles everything queued for the window.
void gm_gtk_window_drain(gm_gtk_window* w);
// Saves now (end of session or a terminating signal).
void gm_gtk_window_end_session(gm_gtk_window* w);

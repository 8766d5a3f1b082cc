// The message queue of a test program's window, drained into the window on the main
// loop as the program does it; the source goes once the window is gone (null).
#pragma once

#include <glib-unix.h>

#include "app/gtk_window.h"
#include "common/messages.h"

namespace gmtest {

inline gm_msgq* window_queue(gm_gtk_window* const* window) {
    gm_msgq* q = gm_msgq_create();
    if (!q) return nullptr;
    g_unix_fd_add(
        gm_msgq_fd(q), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
            gm_gtk_window* w = *static_cast<gm_gtk_window* const*>(data);
            if (!w) return G_SOURCE_REMOVE;
            gm_gtk_window_drain(w);
            return G_SOURCE_CONTINUE;
        },
        const_cast<gm_gtk_window**>(window));
    return q;
}

}  // namespace gmtest

#pragma once
// The program's own side of what the window core reaches outside itself: this PC's
// cameras over the capture module, the LAN cameras and the two viewers over the
// sharing controller's camera table, the LAN client and the internet viewer, and the
// sharing controller itself. gtk_app.cpp hands them to the core; tests hand it fakes.
// UI thread only, except the viewer callbacks.
#include <cstddef>
#include <cstdint>

#include "app/interfaces.h"

// One each: the modules below them are single too. They live as long as the program.
gm_ui_capture* gm_program_capture();
gm_ui_remote* gm_program_remote();
gm_ui_share* gm_program_share();

// Viewer glue: at most one LAN client and one internet viewer. Each start stops the
// older viewer of its kind, empties the frame store and starts the viewer; a start
// that fails posts GM_WM_WATCH_STATUS 5 to the window. A stop returns once no callback
// runs and none will, and drops the window's queued watch statuses.
void gm_lan_watch_start(gm_window window, const char* addr, int port, const char* pin);
void gm_lan_watch_stop();
void gm_inet_watch_start(gm_window window, const char* server, const char* id, const char* pin);
void gm_inet_watch_stop();
int gm_inet_watch_relayed();
void gm_inet_watch_peer_name(char* out, size_t size);
// Viewer callbacks, on the viewers' threads with their lock held. A picture is refused
// from its header when it is larger than its sender ever sends (a LAN server: its
// camera's picture; an internet host: 1280x720) or not a baseline JPEG; the LAN one is
// decoded before the callback returns (1 when it shows), the internet one on a decoder
// thread of its own, newest first.
void gm_on_lan_watch_status(void* user, unsigned code);
int gm_on_lan_watch_jpeg(void* user, const void* data, size_t length);
void gm_on_inet_watch_status(void* user, unsigned code);
void gm_on_inet_watch_jpeg(void* user, const uint8_t* data, size_t length);

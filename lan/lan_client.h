#pragma once
// The LAN Motion-JPEG client: watches the camera another copy shares on the local
// network. One object and one thread per watched connection:
//   connect (3 s) -> GET /stream?pin= -> response head -> multipart reader -> on_jpeg
// Statuses are the shared watch codes (common/status.h): 1 once, right after the first
// picture on_jpeg could show, then exactly one final 2, 3, 4 or 5, or nothing at all
// after a stop. A server that sends bytes but no picture ends with 5 as well: the head
// must be whole within 5 s, and a picture that shows must come within 10 s of the head
// and of the one before.
// Both callbacks run on the client thread with the client's lock held, so they never
// overlap; they must not call gm_lan_view_stop.
#include <cstddef>

struct gm_lan_view;

// The largest picture a LAN server sends: the program shares its camera at full size,
// and a camera with no mode up to 1920x1080 keeps its own mode, 4K ones included.
constexpr int GM_LAN_PICTURE_MAX_W = 4096;
constexpr int GM_LAN_PICTURE_MAX_H = 2160;

// 1 when the picture was shown, 0 when it was refused or did not decode.
using gm_lan_jpeg_fn = int (*)(void* user, const void* data, size_t len);
using gm_lan_status_fn = void (*)(void* user, unsigned code);

// The thread is running on return; null when memory or the thread cannot be had.
// host is cut to 255 bytes, pin to 15 (null is the empty PIN).
gm_lan_view* gm_lan_view_start(const char* host, int port, const char* pin, gm_lan_jpeg_fn on_jpeg,
                               gm_lan_status_fn on_status, void* user);
// UI thread. Returns at once while the thread still connects; waits for a callback
// that is running. After it returns no callback runs. Null does nothing.
void gm_lan_view_stop(gm_lan_view* v);

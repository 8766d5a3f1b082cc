#pragma once
// The internet viewer: watches another copy's camera by its 9-digit ID and its PIN.
//
//   signalling socket /v1/view?id=N --"ice"--> peer connection + "frames" channel
//     offer + pa  -->  answer with pb, cb (checked)  -->  confirm with ca
//   "frames" chunks --> frame assembler --> on_frame (in place) --> status 1 once
//
// Progress and the end come as watch status codes: 1 streaming (once, after the first
// whole frame), then at most one final code: 2 wrong PIN, 3 locked out, 4 too many
// viewers, 5 ended, 6 not sharing. Nothing is reported once a stop has begun.
// No function here throws.
#include <cstddef>
#include <cstdint>

// No first whole frame within this time of the start ends the viewer (status 5).
constexpr int GM_VIEW_WATCHDOG_MS = 20000;
// Remote candidates kept while the answer has not been applied.
constexpr size_t GM_VIEW_PENDING_MAX = 64;

// Both run with the viewer's state lock held, on the viewer's threads (or, for a
// socket that cannot be opened, on the starting thread): they may decode or post,
// and must never stop the viewer.
using gm_view_frame_fn = void (*)(void* user, const uint8_t* data, size_t size);
using gm_view_status_fn = void (*)(void* user, unsigned code);

struct gm_inet_view;

// Null for an ID that gm_inet_parse_id refuses, a null PIN or callback, or a failure
// to build the viewer (nothing of it is left running then, and no status comes).
// server null or empty: the built-in address. A socket that cannot be opened gives
// status 5 before the handle is returned.
gm_inet_view* gm_inet_view_start(const char* server, const char* id_text, const char* pin, gm_view_frame_fn on_frame,
                                 gm_view_status_fn on_status, void* user);
// Waits for a callback that is running; none runs afterwards. Returns promptly whatever
// the WebRTC library does while the connection is closed. Null: nothing.
void gm_inet_view_stop(gm_inet_view* view);
// 1 when the pictures come through a relay; meaningful once status 1 was reported.
int gm_inet_view_is_relay(gm_inet_view* view);
// The host's share name as the service gave it, cut to n - 1 bytes; "" before it came.
void gm_inet_view_get_name(gm_inet_view* view, char* buf, size_t n);

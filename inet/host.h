#pragma once
// The internet host: publishes this PC's camera under its 9-digit ID through the
// signalling service, keeps one session per viewer, proves the PIN with each by SPAKE2
// and pushes JPEGs to the viewers that proved it.
//
//   UI thread ---start/stop/name/pin---> Sharer <--from/gone/ok/pong-- signalling socket
//   encoder  ---push_frame/count------->   |  --worker (500 ms): ping, pong limit,
//                                          |     reconnect back-off, sweeps, closes
//                                          +--> Session per viewer: peer connection,
//                                               "frames" channel, key exchange
//
// No function here throws; the start function returns null on failure and every
// other one accepts a null handle.
#include <cstddef>
#include <cstdint>

#include "common/status.h"

// The most data that may wait unsent on a channel for it to receive a new frame.
constexpr size_t GM_SEND_BACKLOG_MAX = 262144;

// Called with the host's lock held, from the host's threads: must only post.
using gm_share_status_fn = void (*)(void* user, unsigned state, int viewers);

struct gm_inet_sharer;

// Null for an ID text gm_inet_parse_id refuses, a secret that is not 64 lower-case hex
// characters, a null PIN, or any failure while building. server null or empty: the
// built-in address; name null: empty.
gm_inet_sharer* gm_inet_share_start(const char* server, const char* id_text, const char* secret, const char* pin,
                                    const char* name, gm_share_status_fn on_status, void* user);
// Returns promptly whatever the WebRTC library does with the objects it closes.
void gm_inet_share_stop(gm_inet_sharer* host);
void gm_inet_share_set_name(gm_inet_sharer* host, const char* name);
// Drops every viewer session without telling the viewers.
void gm_inet_share_set_pin(gm_inet_sharer* host, const char* pin);
// One JPEG to every viewer that proved the PIN and is not backed up.
void gm_inet_share_push_frame(gm_inet_sharer* host, const uint8_t* data, size_t len);
int gm_inet_share_viewer_count(gm_inet_sharer* host);
void gm_inet_share_counts(gm_inet_sharer* host, int* direct, int* relay);

// For tests that move a replaced clock by hand: while a hook is set, the worker looks at
// the clock every 10 ms instead of every 500 ms and calls the hook after each pass with
// the time that pass acted on. Null takes it away.
using gm_inet_host_pass_fn = void (*)(uint64_t now);
void gm_inet_share_set_pass_hook(gm_inet_host_pass_fn fn);

// Recent failed PIN attempts, oldest first.
struct gm_fail_window {
    int64_t times_ms[5];
    int32_t count;
};
// 1 when the fifth failure within 600000 ms comes in (the window is then empty again).
int gm_fail_window_hit(gm_fail_window* window, int64_t now);

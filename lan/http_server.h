#pragma once
// The LAN HTTP server: the PIN page at "/", a Motion-JPEG stream at
// "/stream?pin=NNNNNN" and one picture at "/snapshot.jpg?pin=NNNNNN", on port
// 47800 or, when that is taken, any free port. It keeps only the newest JPEG
// it was handed and counts wrong PINs per IPv4 address.
//
//   encoder --give_jpeg--> [newest JPEG (shared), frame_seq] --cv--> connection threads --> viewers
//   accept thread: one poll over the listener and its table of connections (at most
//   64, 8 per address). A connection stays there until its head is whole; the page,
//   400/404/405, 429, 401 (after its pause) and 503 are written from there. Only a
//   right-PIN stream or snapshot takes one of the four slots and its thread; a
//   connection that never sent a byte is closed without an answer.
#include <cstddef>

constexpr int GM_HTTP_PORT = 47800;
constexpr int GM_HTTP_SLOTS = 4;

struct gm_http_server;

// Already accepting; null when no port can be bound or a thread cannot start.
gm_http_server* gm_http_server_start(const char* pin);
int gm_http_server_port(gm_http_server* server);
// Ends every stream and waiting snapshot and clears the lock-out table.
void gm_http_server_set_pin(gm_http_server* server, const char* pin);
// Stores the newest picture and wakes every waiting connection. An empty JPEG is ignored.
void gm_http_server_push_jpeg(gm_http_server* server, const void* jpeg, size_t len);
// The same without a copy: takes over jpeg, a malloc'd block, and frees it when no
// connection sends it any more (at once when it is refused).
void gm_http_server_give_jpeg(gm_http_server* server, void* jpeg, size_t len);
// Requests past their PIN check that have not ended: streams and waiting snapshots.
int gm_http_server_viewers(gm_http_server* server);
// Ends every thread and connection and frees the server; null is accepted.
void gm_http_server_stop(gm_http_server* server);

#pragma once
// Blocking IPv4 TCP helpers over POSIX sockets, and the start routine through
// which the procedural modules run their threads. Stateless; any thread.
// Every send uses MSG_NOSIGNAL and every call retries EINTR. A thread blocked
// on a socket is woken by gm_sock_shutdown from another thread; a socket is
// closed only by its owner or after the owner was joined.
#include <pthread.h>

#include <cstddef>
#include <cstdint>

using gm_socket = int;
constexpr gm_socket GM_INVALID_SOCKET = -1;

constexpr int GM_SOCK_IO_MAX = 1048576;  // bytes per send or recv call

// Bound to every local IPv4 address, backlog 8; SO_REUSEADDR, never SO_REUSEPORT,
// so a port held by another listener is refused.
gm_socket gm_sock_listen(int port);
// The preferred port (0 = none), else one the system picks; *bound_port gets the
// port (0 when it cannot be read), untouched on failure.
gm_socket gm_sock_listen_any(int preferred_port, int* bound_port);
// TCP_NODELAY on; *peer_ipv4 gets the address in network byte order.
gm_socket gm_sock_accept(gm_socket listener, uint32_t* peer_ipv4);
// The same without waiting, on a listener switched to non-blocking mode: INVALID with
// *none_pending 1 when no connection waits, 0 on a failure (no descriptor left, say).
// The accepted socket is blocking.
gm_socket gm_sock_accept_nowait(gm_socket listener, uint32_t* peer_ipv4, int* none_pending);
// 1 when the socket is in (on 1) or out of (on 0) non-blocking mode.
int gm_sock_set_nonblocking(gm_socket s, int on);
// First IPv4 address of host only; INVALID when not connected within timeout_ms.
gm_socket gm_sock_connect(const char* host, unsigned port, int timeout_ms);
void gm_sock_close(gm_socket s);
void gm_sock_shutdown(gm_socket s);
// Our direction only: the peer reads what was sent, then end of stream.
void gm_sock_shutdown_send(gm_socket s);
void gm_sock_set_timeouts(gm_socket s, int ms);
// 0 when all bytes went out (also for 0 bytes), -1 otherwise.
int gm_sock_send_all(gm_socket s, const void* data, size_t len);
// Byte count, 0 when the peer closed, -1 on error or time-out.
int gm_sock_recv(gm_socket s, void* buf, size_t cap);
// 1 readable (data, a pending connection or the peer closed), 0 time-out, -1 error.
int gm_sock_wait_readable(gm_socket s, int ms);

// Like gm_sock_send_all, but the whole write must be done by deadline_ms (gm_now_ms
// time) however the peer reads: a peer taking a byte now and then cannot stretch it.
// The first attempt is made even when the deadline has passed.
int gm_sock_send_all_until(gm_socket s, const void* data, size_t len, uint64_t deadline_ms);
// The same for several pieces sent as one stream, handed to the kernel together so
// that a picture and its framing leave in one call rather than one per piece.
struct gm_sock_piece {
    const void* data;
    size_t len;
};
int gm_sock_send_pieces_until(gm_socket s, const gm_sock_piece* pieces, int n, uint64_t deadline_ms);
constexpr int GM_SOCK_WOULD_BLOCK = -2;
// One receive that never waits: a byte count, 0 when the peer closed,
// GM_SOCK_WOULD_BLOCK when nothing is there yet, -1 on error.
int gm_sock_recv_nowait(gm_socket s, void* buf, size_t cap);
// One send of the pieces, in order, that never waits: the bytes the kernel took
// (at most GM_SOCK_IO_MAX), GM_SOCK_WOULD_BLOCK when it took none for now, -1 on error.
int gm_sock_send_nowait(gm_socket s, const gm_sock_piece* pieces, int n);
// 1 when the peer has closed its side or the connection is reset or broken, even with
// unread data still queued; 0 while it is open. Never waits.
int gm_sock_peer_gone(gm_socket s);

constexpr int GM_SOCK_WAIT_MAX = 128;
// One socket to wait on: for bytes (or a pending connection, or the peer's close) to
// read, or for room to write. `ready` is set by the wait.
struct gm_sock_wait_item {
    gm_socket sock;  // GM_INVALID_SOCKET entries are skipped
    int write;       // 1: wait for room to write; 0: for something to read
    int ready;       // after the wait: 1 when the socket is ready or failed
};
// Waits until one of n (at most GM_SOCK_WAIT_MAX) sockets is ready or ms pass. The
// count of ready sockets, 0 on time-out, -1 on error.
int gm_sock_wait_any(gm_sock_wait_item* items, int n, int ms);

// A started thread. `started` is 0 for none.
struct gm_thread {
    pthread_t id;
    int started;
};
using gm_thread_fn = void (*)(void* arg);

// Start block handed to the new thread; gm_thread_start frees it.
struct gm_thread_block {
    gm_thread_fn fn;
    void* arg;
};
void* gm_thread_start(void* block);

// 1 when the thread runs; 0 when the block or the thread could not be had.
int gm_thread_create(gm_thread* t, gm_thread_fn fn, void* arg);
// Waits without limit; nothing for a thread never started.
void gm_thread_join(gm_thread* t);

#include "lan/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"

namespace {

// Turns off Nagle's algorithm, so small writes are not held back to be merged. The result is
// ignored: a failure costs only delay.
void set_nodelay(gm_socket s) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool set_nonblocking(gm_socket s, bool on) {
    // The current flags are read first, so that only O_NONBLOCK changes and other flags survive.
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// poll with the time left after each EINTR; the poll result otherwise.
int poll_one(gm_socket s, short events, int ms, short* revents) {
    const uint64_t start = gm_now_ms();
    // A negative time means no wait here, whereas poll itself would take it as forever.
    const int total = ms < 0 ? 0 : ms;
    int left = total;
    for (;;) {
        pollfd p{s, events, 0};
        const int r = poll(&p, 1, left);
        if (r >= 0) {
            *revents = p.revents;
            return r;
        }
        if (errno != EINTR) return -1;
        const uint64_t spent = gm_now_ms() - start;
        // With 1000 ms in total and a signal after 300, the next poll gets 700. When the time is
        // used up, one last poll with 0 still picks up an event that has just come in.
        left = spent >= static_cast<uint64_t>(total) ? 0 : total - static_cast<int>(spent);
    }
}

}  // namespace

gm_socket gm_sock_listen(int port) {
    const gm_socket s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return GM_INVALID_SOCKET;
    // Lets a restarted server take its port back from TIME_WAIT connections; a live
    // listener on the port still makes the bind fail.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Up to about eight connections may queue until they are accepted. A taken port fails here,
    // which gm_sock_listen_any answers by trying another.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
        close(s);
        return GM_INVALID_SOCKET;
    }
    return s;
}

gm_socket gm_sock_listen_any(int preferred_port, int* bound_port) {
    gm_socket s = GM_INVALID_SOCKET;
    if (preferred_port != 0) s = gm_sock_listen(preferred_port);
    // Port 0 lets the kernel choose a free port, so the real number has to be read back with
    // getsockname. If that fails, the listener is still returned, with port 0.
    if (s == GM_INVALID_SOCKET) s = gm_sock_listen(0);
    if (s == GM_INVALID_SOCKET) return GM_INVALID_SOCKET;
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        *bound_port = ntohs(a.sin_port);
    else
        *bound_port = 0;
    return s;
}

// The peer address is stored in network byte order, as the kernel delivers it, and is written only
// on success.
gm_socket gm_sock_accept(gm_socket listener, uint32_t* peer_ipv4) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    gm_socket s;
    do {
        // accept4 overwrites n with the size it used, so it is set again before each try.
        n = sizeof a;
        s = accept4(listener, reinterpret_cast<sockaddr*>(&a), &n, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return GM_INVALID_SOCKET;
    set_nodelay(s);
    *peer_ipv4 = a.sin_addr.s_addr;
    return s;
}

gm_socket gm_sock_accept_nowait(gm_socket listener, uint32_t* peer_ipv4, int* none_pending) {
    *none_pending = 0;
    sockaddr_in a{};
    socklen_t n;
    gm_socket s;
    do {
        n = sizeof a;
        s = accept4(listener, reinterpret_cast<sockaddr*>(&a), &n, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        // A connection reset before it was taken leaves nothing pending either.
        *none_pending = errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED;
        return GM_INVALID_SOCKET;
    }
    set_nodelay(s);
    *peer_ipv4 = a.sin_addr.s_addr;
    return s;
}

int gm_sock_set_nonblocking(gm_socket s, int on) { return set_nonblocking(s, on != 0) ? 1 : 0; }

// The time-out bounds only the TCP handshake; the name lookup before it blocks for as long as the
// resolver takes. Only the first address found is tried. The socket comes back in blocking mode.
gm_socket gm_sock_connect(const char* host, unsigned port, int timeout_ms) {
    if (!host) return GM_INVALID_SOCKET;
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, "%u", port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port_text, &hints, &list) != 0 || !list) {
        if (list) freeaddrinfo(list);
        return GM_INVALID_SOCKET;
    }
    gm_socket s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        freeaddrinfo(list);
        return GM_INVALID_SOCKET;
    }
    set_nodelay(s);
    // In non-blocking mode connect returns at once, so the wait can be bounded with poll instead
    // of the system's much longer time-out.
    bool ok = set_nonblocking(s, true);
    if (ok) {
        const int r = connect(s, list->ai_addr, list->ai_addrlen);
        // EINTR leaves the attempt running in the background, like EINPROGRESS.
        if (r != 0 && errno != EINPROGRESS && errno != EINTR) ok = false;
        if (ok && r != 0) {
            short rev = 0;
            // Error and hang-up count as an answer too: they mean the attempt is over, and
            // SO_ERROR below says how. A time-out gives 0 and fails.
            ok = poll_one(s, POLLOUT, timeout_ms, &rev) > 0 && (rev & (POLLOUT | POLLERR | POLLHUP));
            if (ok) {
                int err = 0;
                socklen_t n = sizeof err;
                // A writable socket only shows that the attempt has ended; it is connected only if
                // the pending error is 0.
                ok = getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0;
            }
        }
    }
    // Back to blocking, since gm_sock_recv and gm_sock_send_all would otherwise fail whenever they
    // had to wait.
    if (ok) ok = set_nonblocking(s, false);
    freeaddrinfo(list);
    if (!ok) {
        close(s);
        return GM_INVALID_SOCKET;
    }
    return s;
}

// The number may be reused by the system right after this, so no other thread may still be using
// the socket.
void gm_sock_close(gm_socket s) {
    if (s != GM_INVALID_SOCKET) close(s);
}

// Wakes a thread blocked on the socket but keeps the descriptor, so it can be called from another
// thread and a close must still follow.
void gm_sock_shutdown(gm_socket s) {
    if (s != GM_INVALID_SOCKET) shutdown(s, SHUT_RDWR);
}

// The peer sees the end of the stream after the bytes already queued, while this side can go on
// reading.
void gm_sock_shutdown_send(gm_socket s) {
    if (s != GM_INVALID_SOCKET) shutdown(s, SHUT_WR);
}

void gm_sock_set_timeouts(gm_socket s, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // The microsecond part must stay below one million: 1500 ms becomes 1 s and 500000 us. Zero in
    // both fields means no time-out at all.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Returns 0 only when the last byte has been handed to the kernel. After -1 an unknown part may
// have gone out, so the connection cannot carry on with a new message.
int gm_sock_send_all(gm_socket s, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        const size_t n = len < static_cast<size_t>(GM_SOCK_IO_MAX) ? len : static_cast<size_t>(GM_SOCK_IO_MAX);
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would by default end the process.
        const ssize_t r = send(s, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        // A passed send time-out shows up as EAGAIN and ends the send here as well.
        if (r <= 0) return -1;
        p += r;
        len -= static_cast<size_t>(r);
    }
    return 0;
}

int gm_sock_recv(gm_socket s, void* buf, size_t cap) {
    const size_t n = cap < static_cast<size_t>(GM_SOCK_IO_MAX) ? cap : static_cast<size_t>(GM_SOCK_IO_MAX);
    for (;;) {
        const ssize_t r = recv(s, buf, n, 0);
        // 0 is the peer's end of stream; a receive time-out comes out as -1 below, just like an
        // error.
        if (r >= 0) return static_cast<int>(r);
        if (errno != EINTR) return -1;
    }
}

int gm_sock_wait_readable(gm_socket s, int ms) {
    short rev = 0;
    const int r = poll_one(s, POLLIN, ms, &rev);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (rev & POLLNVAL) return -1;
    // Hang-up and error also return 1, so the caller's next receive reports them.
    return 1;
}

namespace {

// After a send that moved nothing (r <= 0, errno set): 0 to try again, once the socket
// takes more or after a signal; -1 for a closed or failed socket or a passed deadline.
int wait_to_send(gm_socket s, ssize_t r, uint64_t deadline_ms) {
    if (r == 0) return -1;
    if (errno == EINTR) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const uint64_t now = gm_now_ms();
    if (now >= deadline_ms) return -1;
    // The wait is cut into slices of at most a minute, which keeps it within int: with 90000 ms
    // left, the first poll waits 60000 and a later one the rest.
    const uint64_t left = deadline_ms - now;
    short rev = 0;
    if (poll_one(s, POLLOUT, left > 60000 ? 60000 : static_cast<int>(left), &rev) < 0) return -1;
    // A poll that timed out also returns 0. The caller then sends again, and if that still moves
    // nothing, the deadline check above ends it.
    return (rev & POLLNVAL) ? -1 : 0;
}

}  // namespace

// The deadline is looked at only when the socket takes nothing, so data that fits at once is sent
// even after it has passed.
int gm_sock_send_all_until(gm_socket s, const void* data, size_t len, uint64_t deadline_ms) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        const size_t n = len < static_cast<size_t>(GM_SOCK_IO_MAX) ? len : static_cast<size_t>(GM_SOCK_IO_MAX);
        const ssize_t r = send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            len -= static_cast<size_t>(r);
            continue;
        }
        if (wait_to_send(s, r, deadline_ms) < 0) return -1;
    }
    return 0;
}

int gm_sock_send_pieces_until(gm_socket s, const gm_sock_piece* pieces, int n, uint64_t deadline_ms) {
    constexpr int kMaxPieces = 8;
    if (n < 0 || n > kMaxPieces || (n > 0 && !pieces)) return -1;
    iovec iov[kMaxPieces];
    int count = 0;
    for (int i = 0; i < n; ++i) {
        // Empty pieces are left out, because a batch of nothing else would send 0 bytes, which
        // counts as failure. The copy in iov is what shrinks; the caller's pieces stay as they
        // are.
        if (pieces[i].len == 0) continue;
        iov[count].iov_base = const_cast<void*>(pieces[i].data);
        iov[count].iov_len = pieces[i].len;
        ++count;
    }
    int first = 0;
    while (first < count) {
        // Each call hands over at most GM_SOCK_IO_MAX bytes, as the single-buffer send does.
        iovec batch[kMaxPieces];
        int k = 0;
        size_t total = 0;
        for (int i = first; i < count && total < static_cast<size_t>(GM_SOCK_IO_MAX); ++i, ++k) {
            batch[k] = iov[i];
            const size_t room = static_cast<size_t>(GM_SOCK_IO_MAX) - total;
            if (batch[k].iov_len > room) batch[k].iov_len = room;
            total += batch[k].iov_len;
        }
        msghdr msg{};
        msg.msg_iov = batch;
        msg.msg_iovlen = static_cast<size_t>(k);
        const ssize_t r = sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            auto sent = static_cast<size_t>(r);
            // A send may stop inside a piece. With pieces of 60 and 1000 bytes and 100 sent, the
            // first is passed over and the second moves on by 40, leaving 960.
            while (sent > 0 && first < count) {
                if (sent >= iov[first].iov_len) {
                    sent -= iov[first].iov_len;
                    ++first;
                } else {
                    iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + sent;
                    iov[first].iov_len -= sent;
                    sent = 0;
                }
            }
            continue;
        }
        if (wait_to_send(s, r, deadline_ms) < 0) return -1;
    }
    return 0;
}

int gm_sock_recv_nowait(gm_socket s, void* buf, size_t cap) {
    const size_t n = cap < static_cast<size_t>(GM_SOCK_IO_MAX) ? cap : static_cast<size_t>(GM_SOCK_IO_MAX);
    for (;;) {
        const ssize_t r = recv(s, buf, n, MSG_DONTWAIT);
        if (r >= 0) return static_cast<int>(r);
        // Nothing to read yet has its own code, so the caller can tell it from the end of the
        // stream (0) and from failure (-1).
        if (errno == EAGAIN || errno == EWOULDBLOCK) return GM_SOCK_WOULD_BLOCK;
        if (errno != EINTR) return -1;
    }
}

int gm_sock_send_nowait(gm_socket s, const gm_sock_piece* pieces, int n) {
    constexpr int kMaxPieces = 8;
    if (n < 0 || n > kMaxPieces || (n > 0 && !pieces)) return -1;
    iovec iov[kMaxPieces];
    int k = 0;
    size_t total = 0;
    for (int i = 0; i < n && total < static_cast<size_t>(GM_SOCK_IO_MAX); ++i) {
        if (pieces[i].len == 0) continue;
        const size_t room = static_cast<size_t>(GM_SOCK_IO_MAX) - total;
        iov[k].iov_base = const_cast<void*>(pieces[i].data);
        iov[k].iov_len = pieces[i].len < room ? pieces[i].len : room;
        total += iov[k].iov_len;
        ++k;
    }
    if (k == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(k);
    for (;;) {
        const ssize_t r = sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return GM_SOCK_WOULD_BLOCK;
        if (errno != EINTR) return -1;
    }
}

int gm_sock_peer_gone(gm_socket s) {
    short rev = 0;
    // POLLRDHUP reports the peer's end of stream even while our side has unread bytes.
    if (poll_one(s, POLLRDHUP, 0, &rev) < 0) return 0;
    return (rev & (POLLRDHUP | POLLHUP | POLLERR)) ? 1 : 0;
}

int gm_sock_wait_any(gm_sock_wait_item* items, int n, int ms) {
    if (n < 0 || n > GM_SOCK_WAIT_MAX || (n > 0 && !items)) return -1;
    pollfd p[GM_SOCK_WAIT_MAX];
    for (int i = 0; i < n; ++i) p[i] = pollfd{items[i].sock, static_cast<short>(items[i].write ? POLLOUT : POLLIN), 0};
    const uint64_t start = gm_now_ms();
    const int total = ms < 0 ? 0 : ms;
    int left = total;
    for (;;) {
        if (poll(p, static_cast<nfds_t>(n), left) >= 0) break;
        if (errno != EINTR) return -1;
        const uint64_t spent = gm_now_ms() - start;
        left = spent >= static_cast<uint64_t>(total) ? 0 : total - static_cast<int>(spent);
    }
    int count = 0;
    for (int i = 0; i < n; ++i) {
        items[i].ready =
            (items[i].sock != GM_INVALID_SOCKET && (p[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR | POLLNVAL)))
                ? 1
                : 0;
        count += items[i].ready;
    }
    return count;
}

void* gm_thread_start(void* block) {
    auto* b = static_cast<gm_thread_block*>(block);
    const gm_thread_fn fn = b->fn;
    void* arg = b->arg;
    // This thread owns the block. Both fields are copied out and the block is freed first, so it
    // is not held while fn runs.
    std::free(b);
    fn(arg);
    return nullptr;
}

int gm_thread_create(gm_thread* t, gm_thread_fn fn, void* arg) {
    t->started = 0;
    // The start data lives on the heap because the new thread may read it after this function has
    // returned.
    auto* b = static_cast<gm_thread_block*>(std::malloc(sizeof(gm_thread_block)));
    if (!b) return 0;
    b->fn = fn;
    b->arg = arg;
    if (pthread_create(&t->id, nullptr, gm_thread_start, b) != 0) {
        std::free(b);
        return 0;
    }
    // The thread may already be running before this line, so it must not rely on `started`, and t
    // must stay alive until this call returns.
    t->started = 1;
    return 1;
}

// Clearing `started` makes a second join do nothing; pthread does not allow joining a thread
// twice.
void gm_thread_join(gm_thread* t) {
    if (!t->started) return;
    pthread_join(t->id, nullptr);
    t->started = 0;
}

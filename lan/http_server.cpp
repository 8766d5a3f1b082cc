#include "lan/http_server.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "common/clock.h"
#include "lan/http_wire.h"
#include "lan/net.h"
#include "lan/pin.h"
#include "lan/pin_page.h"

namespace {

// Receive backstop, and the bound on writing one response or one stream part.
constexpr int kIoTimeoutMs = 5000;
constexpr int kHeadTimeoutMs = 5000;
constexpr size_t kRequestBuf = 4096;
constexpr int kRefuseDrainMs = 500;
// How long a connection that found no slot waits for one, and how much of its
// request is looked at meanwhile.
constexpr int kRefuseGraceMs = 250;
constexpr size_t kRefusalPeekBuf = 2048;
// Refused connections handled at once; a further one ends the oldest early.
constexpr int kMaxDrains = 16;
constexpr int kAcceptPollMs = 250;
// Pause after a failed accept (out of descriptors, say): the pending connection keeps
// the listener readable, and retrying at once would spin.
constexpr int kAcceptBackoffMs = 100;
constexpr int kWrongPinPauseMs = 1000;
constexpr int kSnapshotWaitMs = 3000;
constexpr int kStreamWaitMs = 1000;
constexpr int kCvSliceMs = 500;

}  // namespace

struct gm_http_slot {
    // Written by the accept thread before the connection thread starts; read-only after.
    gm_http_server* server;
    gm_thread thread;
    gm_socket socket;
    uint32_t ipv4;
    // Guarded by server->lock.
    int in_use;
    int finished;
    int hangup;  // the peer went away: stop waiting for pictures or the pause
};

struct gm_http_server {
    std::mutex lock;
    std::condition_variable cv;
    // Fixed after start.
    gm_socket listener = GM_INVALID_SOCKET;
    int port = 0;
    gm_thread accept_thread{};
    // Guarded by lock.
    int stop = 0;
    char pin[7] = {};
    int pin_generation = 0;
    gm_pin_guard guard{};
    // The newest picture, never changed once stored: every connection sends from it
    // with a reference of its own, so it is neither copied per viewer nor freed under one.
    std::shared_ptr<const uint8_t> frame;
    size_t frame_len = 0;
    uint64_t frame_seq = 0;
    int viewers = 0;
    gm_http_slot slots[GM_HTTP_SLOTS] = {};
};

namespace {

void store_pin(gm_http_server* s, const char* pin) {
    std::memset(s->pin, 0, sizeof s->pin);
    if (pin) std::strncpy(s->pin, pin, 6);
}

uint64_t io_deadline() { return gm_now_ms() + static_cast<uint64_t>(kIoTimeoutMs); }

// Head and body go out by one deadline, so a peer that reads a byte now and then
// cannot hold the connection longer than that.
int gm_http_send_response(gm_socket sock, const char* status, const char* content_type, const void* body,
                          size_t body_len, uint64_t deadline) {
    char head[GM_HTTP_HEAD_BUF];
    const size_t n = gm_http_plain_head(head, sizeof head, status, content_type, static_cast<uint32_t>(body_len));
    if (n >= sizeof head || gm_sock_send_all_until(sock, head, n, deadline) != 0) return -1;
    return gm_sock_send_all_until(sock, body, body_len, deadline);
}

int send_text(gm_socket sock, const char* status, const char* text, uint64_t deadline = io_deadline()) {
    return gm_http_send_response(sock, status, "text/plain", text, std::strlen(text), deadline);
}

bool word_is(const char* field, size_t len, const char* word) {
    return len == std::strlen(word) && std::memcmp(field, word, len) == 0;
}

// 1 with a reference to a newer picture; 0 when stopping, the PIN changed or the
// peer went away; -1 when no newer picture came within timeout_ms.
int gm_http_server_wait_frame(gm_http_server* s, const gm_http_slot* slot, int generation, uint64_t* last_seq,
                              std::shared_ptr<const uint8_t>* picture, size_t* out_len, int timeout_ms) {
    const uint64_t start = gm_now_ms();
    std::unique_lock<std::mutex> lk(s->lock);
    for (;;) {
        if (s->stop || slot->hangup || s->pin_generation != generation || s->frame_seq != *last_seq) break;
        const uint64_t spent = gm_now_ms() - start;
        if (spent >= static_cast<uint64_t>(timeout_ms)) break;
        const uint64_t left = static_cast<uint64_t>(timeout_ms) - spent;
        s->cv.wait_for(lk, std::chrono::milliseconds(left < kCvSliceMs ? left : kCvSliceMs));
    }
    if (s->stop || slot->hangup || s->pin_generation != generation) return 0;
    if (s->frame_seq == *last_seq || !s->frame) return -1;
    *picture = s->frame;
    *out_len = s->frame_len;
    *last_seq = s->frame_seq;
    return 1;
}

void serve_snapshot(gm_http_server* s, const gm_http_slot* slot, int generation, uint64_t seq) {
    const gm_socket sock = slot->socket;
    std::shared_ptr<const uint8_t> picture;
    size_t len = 0;
    if (gm_http_server_wait_frame(s, slot, generation, &seq, &picture, &len, kSnapshotWaitMs) != 1) {
        send_text(sock, "503 Service Unavailable", "no picture yet\n");
        return;
    }
    char head[GM_HTTP_HEAD_BUF];
    const size_t n = gm_http_snapshot_head(head, sizeof head, static_cast<uint32_t>(len));
    const gm_sock_piece pieces[] = {{head, n}, {picture.get(), len}};
    gm_sock_send_pieces_until(sock, pieces, 2, io_deadline());
}

void serve_stream(gm_http_server* s, const gm_http_slot* slot, int generation, uint64_t seq) {
    const gm_socket sock = slot->socket;
    if (gm_sock_send_all_until(sock, GM_HTTP_STREAM_HEAD, GM_HTTP_STREAM_HEAD_LEN, io_deadline()) != 0) return;
    std::shared_ptr<const uint8_t> picture;
    for (;;) {
        size_t len = 0;
        const int r = gm_http_server_wait_frame(s, slot, generation, &seq, &picture, &len, kStreamWaitMs);
        if (r < 0) continue;
        if (r == 0) return;
        char head[GM_MJPEG_PART_HEADER_BUF];
        const size_t n = gm_mjpeg_part_header(head, sizeof head, static_cast<uint32_t>(len));
        // A part leaves in one call, and under one deadline: every partial send would
        // otherwise start a fresh time-out while a viewer that stopped reading fills
        // the kernel's buffers.
        const gm_sock_piece pieces[] = {{head, n}, {picture.get(), len}, {"\r\n", 2}};
        if (gm_sock_send_pieces_until(sock, pieces, 3, io_deadline()) != 0) return;
        // The picture goes back now, not when the next one comes.
        picture.reset();
    }
}

void gm_http_conn_serve(gm_http_server* s, gm_http_slot* slot) {
    const gm_socket sock = slot->socket;
    gm_sock_set_timeouts(sock, kIoTimeoutMs);

    uint8_t buf[kRequestBuf];
    size_t held = 0;
    gm_http_request req{};
    int parsed = 0;
    const uint64_t start = gm_now_ms();
    for (;;) {
        // Each wait gets only the time left, so trickled bytes cannot stretch the deadline.
        const uint64_t spent = gm_now_ms() - start;
        if (spent >= static_cast<uint64_t>(kHeadTimeoutMs)) break;
        if (gm_sock_wait_readable(sock, kHeadTimeoutMs - static_cast<int>(spent)) != 1) break;
        const int n = gm_sock_recv(sock, buf + held, sizeof buf - held);
        if (n <= 0) break;
        held += static_cast<size_t>(n);
        parsed = gm_http_parse_request(buf, held, &req);
        if (parsed != 0 || held > kRequestBuf - 1) break;
    }
    if (parsed != 1) {
        send_text(sock, "400 Bad Request", "bad request\n");
        return;
    }
    if (!word_is(req.method, req.method_len, "GET")) {
        send_text(sock, "405 Method Not Allowed", "GET only\n");
        return;
    }
    if (word_is(req.path, req.path_len, "/")) {
        gm_http_send_response(sock, "200 OK", "text/html; charset=utf-8", gm_pin_page, gm_pin_page_len,
                              io_deadline());
        return;
    }
    const bool stream = word_is(req.path, req.path_len, "/stream");
    if (!stream && !word_is(req.path, req.path_len, "/snapshot.jpg")) {
        send_text(sock, "404 Not Found", "not found\n");
        return;
    }

    int verdict, generation;
    uint64_t seq;
    {
        std::lock_guard<std::mutex> lk(s->lock);
        verdict = gm_pin_guard_check(&s->guard, slot->ipv4, req.pin, s->pin, static_cast<int64_t>(gm_now_ms()));
        generation = s->pin_generation;
        seq = s->frame_seq;
        if (verdict == GM_PIN_OK) ++s->viewers;
    }
    if (verdict == GM_PIN_LOCKED) {
        send_text(sock, "429 Too Many Requests", "too many wrong PINs, wait a minute\n");
        return;
    }
    if (verdict == GM_PIN_WRONG) {
        // Slows guessing down; the lock-out table does the rest. Stopping or the
        // peer's going cuts the pause short.
        {
            std::unique_lock<std::mutex> lk(s->lock);
            s->cv.wait_for(lk, std::chrono::milliseconds(kWrongPinPauseMs),
                           [&] { return s->stop || slot->hangup; });
        }
        send_text(sock, "401 Unauthorized", "wrong PIN\n");
        return;
    }

    if (stream)
        serve_stream(s, slot, generation, seq);
    else
        serve_snapshot(s, slot, generation, seq);
    std::lock_guard<std::mutex> lk(s->lock);
    --s->viewers;
}

void gm_http_conn_thread(void* arg) {
    auto* slot = static_cast<gm_http_slot*>(arg);
    gm_http_conn_serve(slot->server, slot);
    std::lock_guard<std::mutex> lk(slot->server->lock);
    slot->finished = 1;
}

// Ends one slot's connection: with force its socket is shut first, which ends any
// send or receive, and its waits are cut short; then the thread is joined and the
// socket closed. Only the accept thread, or the stop after it, calls this.
void reap_slot(gm_http_server* s, gm_http_slot* slot, int force) {
    if (force) {
        {
            std::lock_guard<std::mutex> lk(s->lock);
            slot->hangup = 1;
            s->cv.notify_all();
        }
        gm_sock_shutdown(slot->socket);
    }
    gm_thread_join(&slot->thread);
    gm_sock_close(slot->socket);
    slot->socket = GM_INVALID_SOCKET;
    std::lock_guard<std::mutex> lk(s->lock);
    slot->in_use = 0;
    slot->finished = 0;
    slot->hangup = 0;
}

void gm_http_server_reap(gm_http_server* s, int force) {
    for (auto& slot : s->slots) {
        {
            std::lock_guard<std::mutex> lk(s->lock);
            if (!slot.in_use || !(force || slot.finished)) continue;
        }
        reap_slot(s, &slot, force);
    }
}

// Before a connection is refused: a viewer whose browser reloaded still holds its
// old slot until a send to it fails, so the reload would be refused by its own
// past. Connections whose peer has gone are ended now.
void end_departed(gm_http_server* s) {
    for (auto& slot : s->slots) {
        {
            std::lock_guard<std::mutex> lk(s->lock);
            if (!slot.in_use) continue;
        }
        if (gm_sock_peer_gone(slot.socket)) reap_slot(s, &slot, 1);
    }
}

gm_http_slot* take_free_slot(gm_http_server* s) {
    std::lock_guard<std::mutex> lk(s->lock);
    for (auto& sl : s->slots) {
        if (!sl.in_use) {
            sl.in_use = 1;
            sl.finished = 0;
            sl.hangup = 0;
            return &sl;
        }
    }
    return nullptr;
}

// Connections that found every slot taken, handled by the accept thread between
// accepts and never waited on one at a time. Each first has a short grace: its
// request is looked at without reading it away. The PIN page needs no connection
// thread, so a request for "/" is answered with it at once. A browser that
// reloads the page whose stream holds the last slot keeps that stream open until
// the new page has come, and closes it only then, just before asking for the new
// stream; so at the end of the grace a slot freed meanwhile, or held by a peer
// that has gone, takes a connection whose request is complete after all.
// Otherwise it gets the 503.
// After an answer our side is shut and what the peer sends is read away for a
// moment: closing with unread data would make the kernel send a reset, and the
// peer could lose the answer before reading it.
struct gm_http_refusal {
    gm_socket sock;
    uint32_t ipv4;
    uint64_t until;  // end of the grace, then of the drain
    int answered;
};

struct gm_http_drains {
    gm_http_refusal r[kMaxDrains];
    int n = 0;

    void forget(int i) {
        for (int k = i + 1; k < n; ++k) r[k - 1] = r[k];
        --n;
    }
    void remove(int i) {
        gm_sock_close(r[i].sock);
        forget(i);
    }
    void close_all() {
        while (n > 0) remove(n - 1);
    }
};

// The answer goes out at once: a fresh socket's send buffer takes it whole, and a
// peer that cannot even take that loses it rather than holding up the thread.
void answer_refusal(gm_http_refusal* f, bool page, uint64_t now) {
    if (page)
        gm_http_send_response(f->sock, "200 OK", "text/html; charset=utf-8", gm_pin_page, gm_pin_page_len, now);
    else
        send_text(f->sock, "503 Service Unavailable", "too many viewers\n", now);
    gm_sock_shutdown_send(f->sock);
    f->answered = 1;
    f->until = now + static_cast<uint64_t>(kRefuseDrainMs);
}

// Starts a connection thread for sock in slot; without one the socket is closed
// and the slot freed.
void start_connection(gm_http_server* s, gm_http_slot* slot, gm_socket sock, uint32_t ipv4) {
    slot->server = s;
    slot->socket = sock;
    slot->ipv4 = ipv4;
    if (!gm_thread_create(&slot->thread, gm_http_conn_thread, slot)) {
        gm_sock_close(sock);
        slot->socket = GM_INVALID_SOCKET;
        std::lock_guard<std::mutex> lk(s->lock);
        slot->in_use = 0;
    }
}

// A free slot, after reaping finished connections and ending departed ones; null
// when all four still serve someone.
gm_http_slot* find_slot(gm_http_server* s) {
    gm_http_slot* slot = take_free_slot(s);
    if (slot) return slot;
    gm_http_server_reap(s, 0);
    end_departed(s);
    return take_free_slot(s);
}

enum RefusalStep { kKeep, kClose, kHandedOver };

RefusalStep serve_refusal(gm_http_server* s, gm_http_refusal* f, bool ready, uint64_t now) {
    if (f->answered) {
        if (now >= f->until) return kClose;
        uint8_t sink[4096];
        // A bounded read per round, so a peer that keeps sending cannot keep us here.
        for (int k = 0; ready && k < 16; ++k) {
            const int r = gm_sock_recv_nowait(f->sock, sink, sizeof sink);
            if (r == GM_SOCK_WOULD_BLOCK) break;
            if (r <= 0) return kClose;
        }
        return kKeep;
    }
    uint8_t head[kRefusalPeekBuf];
    const int r = gm_sock_peek_nowait(f->sock, head, sizeof head);
    if (r == -1) return kClose;
    gm_http_request req{};
    const int parsed = r > 0 ? gm_http_parse_request(head, static_cast<size_t>(r), &req) : 0;
    if (parsed == 1 && word_is(req.method, req.method_len, "GET") && word_is(req.path, req.path_len, "/")) {
        answer_refusal(f, true, now);
        return kKeep;
    }
    // A malformed request or an end of stream is answered now; the rest at the end
    // of the grace. Only a whole request may take a slot then: one that has said
    // nothing yet would hold it for the head deadline.
    if (parsed != -1 && r != 0 && now < f->until) return kKeep;
    if (parsed == 1) {
        gm_http_slot* slot = find_slot(s);
        if (slot) {
            start_connection(s, slot, f->sock, f->ipv4);
            return kHandedOver;
        }
    }
    answer_refusal(f, false, now);
    return kKeep;
}

void refuse(gm_http_server* s, gm_http_drains* d, gm_socket sock, uint32_t ipv4) {
    const uint64_t now = gm_now_ms();
    if (d->n == kMaxDrains) {
        // The oldest is cut short, answered first if it was still in its grace.
        if (!d->r[0].answered) answer_refusal(&d->r[0], false, now);
        d->remove(0);
    }
    gm_http_refusal* f = &d->r[d->n++];
    *f = gm_http_refusal{sock, ipv4, now + static_cast<uint64_t>(kRefuseGraceMs), 0};
    // The request has often come with the connection already.
    const RefusalStep step = serve_refusal(s, f, false, now);
    if (step == kClose) d->remove(d->n - 1);
    if (step == kHandedOver) d->forget(d->n - 1);
}

// Refusals in their grace are looked at on every round; answered ones when their
// socket is ready or their drain time is over.
void serve_drains(gm_http_server* s, gm_http_drains* d, const unsigned char* ready, uint64_t now) {
    for (int i = d->n - 1; i >= 0; --i) {
        const RefusalStep step = serve_refusal(s, &d->r[i], ready[i] != 0, now);
        if (step == kClose) d->remove(i);
        if (step == kHandedOver) d->forget(i);
    }
}

void gm_http_accept_thread(void* arg) {
    auto* s = static_cast<gm_http_server*>(arg);
    gm_http_drains drains;
    uint64_t backoff_until = 0;
    gm_socket socks[1 + kMaxDrains];
    unsigned char ready[1 + kMaxDrains];
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(s->lock);
            if (s->stop) break;
        }
        gm_http_server_reap(s, 0);

        uint64_t now = gm_now_ms();
        const bool listening = now >= backoff_until;
        uint64_t wait = kAcceptPollMs;
        if (!listening && backoff_until - now < wait) wait = backoff_until - now;
        socks[0] = listening ? s->listener : GM_INVALID_SOCKET;
        for (int i = 0; i < drains.n; ++i) {
            // A refusal in its grace keeps its request unread, so it is not waited on
            // (it would always be readable); its grace's end wakes the loop.
            socks[1 + i] = drains.r[i].answered ? drains.r[i].sock : GM_INVALID_SOCKET;
            const uint64_t left = drains.r[i].until > now ? drains.r[i].until - now : 0;
            if (left < wait) wait = left;
        }
        const int r = gm_sock_wait_readable_any(socks, 1 + drains.n, static_cast<int>(wait), ready);
        if (r < 0) std::memset(ready, 0, sizeof ready);
        now = gm_now_ms();
        serve_drains(s, &drains, ready + 1, now);
        if (!listening || !ready[0]) continue;

        uint32_t ipv4 = 0;
        const gm_socket sock = gm_sock_accept(s->listener, &ipv4);
        if (sock == GM_INVALID_SOCKET) {
            backoff_until = gm_now_ms() + static_cast<uint64_t>(kAcceptBackoffMs);
            continue;
        }
        gm_http_slot* slot = find_slot(s);
        if (slot)
            start_connection(s, slot, sock, ipv4);
        else
            refuse(s, &drains, sock, ipv4);
    }
    drains.close_all();
}

}  // namespace

gm_http_server* gm_http_server_start(const char* pin) {
    auto* s = new (std::nothrow) gm_http_server();
    if (!s) return nullptr;
    for (auto& slot : s->slots) slot.socket = GM_INVALID_SOCKET;
    s->listener = gm_sock_listen_any(GM_HTTP_PORT, &s->port);
    if (s->listener == GM_INVALID_SOCKET) {
        delete s;
        return nullptr;
    }
    gm_pin_guard_clear(&s->guard);
    store_pin(s, pin);
    if (!gm_thread_create(&s->accept_thread, gm_http_accept_thread, s)) {
        gm_sock_close(s->listener);
        delete s;
        return nullptr;
    }
    return s;
}

int gm_http_server_port(gm_http_server* server) { return server ? server->port : 0; }

void gm_http_server_set_pin(gm_http_server* server, const char* pin) {
    if (!server) return;
    std::lock_guard<std::mutex> lk(server->lock);
    store_pin(server, pin);
    ++server->pin_generation;
    gm_pin_guard_clear(&server->guard);
    server->cv.notify_all();
}

void gm_http_server_give_jpeg(gm_http_server* server, void* jpeg, size_t len) {
    // A part header carries a 32-bit length; an empty picture would leave waiters
    // with a new sequence and nothing to send.
    if (!server || !jpeg || len == 0 || len > UINT32_MAX) {
        std::free(jpeg);
        return;
    }
    std::shared_ptr<const uint8_t> picture;
    try {
        picture.reset(static_cast<const uint8_t*>(jpeg), [](const uint8_t* p) { std::free(const_cast<uint8_t*>(p)); });
    } catch (const std::bad_alloc&) {
        return;  // the deleter has freed the block
    }
    {
        std::lock_guard<std::mutex> lk(server->lock);
        server->frame.swap(picture);
        server->frame_len = len;
        ++server->frame_seq;
        server->cv.notify_all();
    }
    // The previous picture, unless a connection still sends it, is freed here,
    // outside the lock.
}

void gm_http_server_push_jpeg(gm_http_server* server, const void* jpeg, size_t len) {
    if (!server || !jpeg || len == 0 || len > UINT32_MAX) return;
    void* copy = std::malloc(len);
    if (!copy) return;
    std::memcpy(copy, jpeg, len);
    gm_http_server_give_jpeg(server, copy, len);
}

int gm_http_server_viewers(gm_http_server* server) {
    if (!server) return 0;
    std::lock_guard<std::mutex> lk(server->lock);
    return server->viewers;
}

void gm_http_server_stop(gm_http_server* server) {
    if (!server) return;
    {
        std::lock_guard<std::mutex> lk(server->lock);
        server->stop = 1;
        server->cv.notify_all();
    }
    gm_thread_join(&server->accept_thread);
    gm_http_server_reap(server, 1);
    gm_sock_close(server->listener);
    delete server;
}

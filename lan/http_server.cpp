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

// The bound on writing one response or one stream part, and on reading a head.
constexpr int kIoTimeoutMs = 5000;
constexpr int kHeadTimeoutMs = 5000;
constexpr size_t kRequestBuf = 4096;
// After an answer our side is shut and what the peer still sends is read away
// for this long: closing with unread data would make the kernel send a reset,
// and the peer could lose the answer before reading it.
constexpr int kDrainMs = 500;
constexpr int kAcceptPollMs = 250;
// Pause after a failed accept (out of descriptors, say): the pending connection keeps
// the listener readable, and retrying at once would spin.
constexpr int kAcceptBackoffMs = 100;
constexpr int kAcceptsPerRound = 16;
constexpr int kWrongPinPauseMs = 1000;
constexpr int kSnapshotWaitMs = 3000;
constexpr int kStreamWaitMs = 1000;
constexpr int kCvSliceMs = 500;
// Connections the accept thread holds at once (reading their heads, pausing before
// a 401, writing or draining an answer), and of these from one address.
constexpr int kPendingMax = 64;
constexpr int kPendingPerAddress = 8;
static_assert(1 + kPendingMax <= GM_SOCK_WAIT_MAX, "the accept poll waits on all of them");

enum Phase { kFree, kReading, kPaused, kWriting, kDraining };

// A connection in the accept thread's hands: it takes a slot only once its head
// is whole and its PIN right; everything else is answered from here.
struct gm_http_pending {
    gm_socket sock;
    uint32_t ipv4;
    int phase;
    uint64_t since;  // accepted (ms): the oldest of an address makes room first
    uint64_t until;  // end of the head deadline, the pause, the write or the drain
    size_t held;     // request bytes read
    uint8_t buf[kRequestBuf];
    // The answer: a head formatted here and a body that outlives the connection.
    char head[GM_HTTP_HEAD_BUF];
    size_t head_len;
    const void* body;
    size_t body_len;
    size_t sent;
};

}  // namespace

struct gm_http_slot {
    // Written by the accept thread before the connection thread starts; read-only after.
    gm_http_server* server;
    gm_thread thread;
    gm_socket socket;
    uint32_t ipv4;
    int stream;  // 1 a stream, 0 a snapshot
    int generation;
    uint64_t seq;      // frame_seq at the PIN check
    uint64_t started;  // ms; the accept thread alone reads it again
    // Guarded by server->lock.
    int in_use;
    int finished;
    int hangup;  // the connection is being ended: stop waiting for pictures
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
    // The accept thread's only.
    gm_http_pending pending[kPendingMax] = {};
};

namespace {

void store_pin(gm_http_server* s, const char* pin) {
    std::memset(s->pin, 0, sizeof s->pin);
    if (pin) std::strncpy(s->pin, pin, 6);
}

uint64_t io_deadline() { return gm_now_ms() + static_cast<uint64_t>(kIoTimeoutMs); }

bool word_is(const char* field, size_t len, const char* word) {
    return len == std::strlen(word) && std::memcmp(field, word, len) == 0;
}

const char kPageType[] = "text/html; charset=utf-8";

// ---- Connection threads: right-PIN streams and snapshots ----

// 1 with a reference to a newer picture; 0 when stopping, the PIN changed or the
// connection is being ended; -1 when no newer picture came within timeout_ms.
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

// Head and body go out by one deadline, so a peer that reads a byte now and then
// cannot hold the connection longer than that.
int send_text(gm_socket sock, const char* status, const char* text) {
    const uint64_t deadline = io_deadline();
    char head[GM_HTTP_HEAD_BUF];
    const size_t len = std::strlen(text);
    const size_t n = gm_http_plain_head(head, sizeof head, status, "text/plain", static_cast<uint32_t>(len));
    if (n >= sizeof head || gm_sock_send_all_until(sock, head, n, deadline) != 0) return -1;
    return gm_sock_send_all_until(sock, text, len, deadline);
}

void serve_snapshot(gm_http_server* s, const gm_http_slot* slot) {
    const gm_socket sock = slot->socket;
    uint64_t seq = slot->seq;
    std::shared_ptr<const uint8_t> picture;
    size_t len = 0;
    if (gm_http_server_wait_frame(s, slot, slot->generation, &seq, &picture, &len, kSnapshotWaitMs) != 1) {
        send_text(sock, "503 Service Unavailable", "no picture yet\n");
        return;
    }
    char head[GM_HTTP_HEAD_BUF];
    const size_t n = gm_http_snapshot_head(head, sizeof head, static_cast<uint32_t>(len));
    const gm_sock_piece pieces[] = {{head, n}, {picture.get(), len}};
    gm_sock_send_pieces_until(sock, pieces, 2, io_deadline());
}

void serve_stream(gm_http_server* s, const gm_http_slot* slot) {
    const gm_socket sock = slot->socket;
    uint64_t seq = slot->seq;
    if (gm_sock_send_all_until(sock, GM_HTTP_STREAM_HEAD, GM_HTTP_STREAM_HEAD_LEN, io_deadline()) != 0) return;
    std::shared_ptr<const uint8_t> picture;
    for (;;) {
        size_t len = 0;
        const int r = gm_http_server_wait_frame(s, slot, slot->generation, &seq, &picture, &len, kStreamWaitMs);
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

void gm_http_conn_thread(void* arg) {
    auto* slot = static_cast<gm_http_slot*>(arg);
    gm_http_server* s = slot->server;
    gm_sock_set_timeouts(slot->socket, kIoTimeoutMs);
    if (slot->stream)
        serve_stream(s, slot);
    else
        serve_snapshot(s, slot);
    std::lock_guard<std::mutex> lk(s->lock);
    --s->viewers;
    slot->finished = 1;
}

// ---- Slots: only the accept thread, or the stop after it, takes and ends them ----

// Ends one slot's connection: with force its socket is shut first, which ends any
// send, and its waits are cut short; then the thread is joined and the socket closed.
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

// A viewer whose browser reloaded may still hold its old slot until a send to it
// fails; connections whose peer has gone are ended before anybody is refused.
void end_departed(gm_http_server* s) {
    for (auto& slot : s->slots) {
        {
            std::lock_guard<std::mutex> lk(s->lock);
            if (!slot.in_use) continue;
        }
        if (gm_sock_peer_gone(slot.socket)) reap_slot(s, &slot, 1);
    }
}

// A free slot, taken and counted as a viewer; null when all four serve someone.
gm_http_slot* take_slot_locked(gm_http_server* s) {
    for (auto& sl : s->slots) {
        if (!sl.in_use) {
            sl.in_use = 1;
            sl.finished = 0;
            sl.hangup = 0;
            ++s->viewers;
            return &sl;
        }
    }
    return nullptr;
}

gm_http_slot* take_slot(gm_http_server* s) {
    std::lock_guard<std::mutex> lk(s->lock);
    return take_slot_locked(s);
}

// When the four are taken: finished and departed connections make room first. A
// browser that reloads keeps its old stream open until the new one answers, so a
// stream asked for from an address that holds one takes the place of that
// address's oldest stream.
gm_http_slot* make_room(gm_http_server* s, uint32_t ipv4, bool stream) {
    gm_http_server_reap(s, 0);
    end_departed(s);
    gm_http_slot* slot = take_slot(s);
    if (slot || !stream) return slot;
    gm_http_slot* oldest = nullptr;
    {
        std::lock_guard<std::mutex> lk(s->lock);
        for (auto& sl : s->slots)
            if (sl.in_use && !sl.finished && sl.stream && sl.ipv4 == ipv4 && (!oldest || sl.started < oldest->started))
                oldest = &sl;
    }
    if (!oldest) return nullptr;
    reap_slot(s, oldest, 1);
    return take_slot(s);
}

// ---- The accept thread's table ----

void forget(gm_http_pending* e) {
    e->phase = kFree;
    e->sock = GM_INVALID_SOCKET;
}

void drop(gm_http_pending* e) {
    gm_sock_close(e->sock);
    forget(e);
}

// Sends what the kernel takes now; once all is out, our side is shut and the rest
// of the peer's request read away for a moment.
void push_answer(gm_http_pending* e, uint64_t now) {
    for (;;) {
        const size_t total = e->head_len + e->body_len;
        if (e->sent >= total) {
            gm_sock_shutdown_send(e->sock);
            e->phase = kDraining;
            e->until = now + static_cast<uint64_t>(kDrainMs);
            return;
        }
        gm_sock_piece pieces[2];
        int n = 0;
        if (e->sent < e->head_len) pieces[n++] = {e->head + e->sent, e->head_len - e->sent};
        const size_t body_off = e->sent > e->head_len ? e->sent - e->head_len : 0;
        pieces[n++] = {static_cast<const uint8_t*>(e->body) + body_off, e->body_len - body_off};
        const int r = gm_sock_send_nowait(e->sock, pieces, n);
        if (r == GM_SOCK_WOULD_BLOCK) return;
        if (r <= 0) {
            drop(e);
            return;
        }
        e->sent += static_cast<size_t>(r);
    }
}

void answer(gm_http_pending* e, const char* status, const char* type, const void* body, size_t body_len, uint64_t now) {
    e->head_len = gm_http_plain_head(e->head, sizeof e->head, status, type, static_cast<uint32_t>(body_len));
    if (e->head_len >= sizeof e->head) {
        drop(e);
        return;
    }
    e->body = body;
    e->body_len = body_len;
    e->sent = 0;
    e->phase = kWriting;
    e->until = now + static_cast<uint64_t>(kIoTimeoutMs);
    push_answer(e, now);
}

void answer_text(gm_http_pending* e, const char* status, const char* text, uint64_t now) {
    answer(e, status, "text/plain", text, std::strlen(text), now);
}

// A right PIN for the stream or the snapshot: the connection goes to a slot with
// what the check noted, or is refused.
void hand_over(gm_http_server* s, gm_http_pending* e, gm_http_slot* slot, bool stream, int generation, uint64_t seq,
               uint64_t now) {
    if (!slot) slot = make_room(s, e->ipv4, stream);
    if (!slot) {
        answer_text(e, "503 Service Unavailable", "too many viewers\n", now);
        return;
    }
    slot->server = s;
    slot->socket = e->sock;
    slot->ipv4 = e->ipv4;
    slot->stream = stream ? 1 : 0;
    slot->generation = generation;
    slot->seq = seq;
    slot->started = now;
    forget(e);
    if (!gm_thread_create(&slot->thread, gm_http_conn_thread, slot)) {
        gm_sock_close(slot->socket);
        slot->socket = GM_INVALID_SOCKET;
        std::lock_guard<std::mutex> lk(s->lock);
        slot->in_use = 0;
        --s->viewers;
    }
}

void route(gm_http_server* s, gm_http_pending* e, const gm_http_request& req, uint64_t now) {
    if (!word_is(req.method, req.method_len, "GET")) {
        answer_text(e, "405 Method Not Allowed", "GET only\n", now);
        return;
    }
    if (word_is(req.path, req.path_len, "/")) {
        answer(e, "200 OK", kPageType, gm_pin_page, gm_pin_page_len, now);
        return;
    }
    const bool stream = word_is(req.path, req.path_len, "/stream");
    if (!stream && !word_is(req.path, req.path_len, "/snapshot.jpg")) {
        answer_text(e, "404 Not Found", "not found\n", now);
        return;
    }
    // The check, the noting of the PIN's generation and the picture sequence, and
    // the taking of a free slot are one locked step, so a picture stored after the
    // check is never missed.
    int verdict, generation;
    uint64_t seq;
    gm_http_slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lk(s->lock);
        verdict = gm_pin_guard_check(&s->guard, e->ipv4, req.pin, s->pin, static_cast<int64_t>(now));
        generation = s->pin_generation;
        seq = s->frame_seq;
        if (verdict == GM_PIN_OK) slot = take_slot_locked(s);
    }
    if (verdict == GM_PIN_LOCKED) {
        answer_text(e, "429 Too Many Requests", "too many wrong PINs, wait a minute\n", now);
    } else if (verdict == GM_PIN_WRONG) {
        // Slows guessing down; the lock-out table does the rest.
        e->phase = kPaused;
        e->until = now + static_cast<uint64_t>(kWrongPinPauseMs);
    } else {
        hand_over(s, e, slot, stream, generation, seq, now);
    }
}

void read_head(gm_http_server* s, gm_http_pending* e, uint64_t now) {
    const int n = gm_sock_recv_nowait(e->sock, e->buf + e->held, sizeof e->buf - e->held);
    if (n == GM_SOCK_WOULD_BLOCK) return;
    if (n < 0 || (n == 0 && e->held == 0)) {
        // Nothing was asked, so nothing is answered: a client that finds a connection
        // it opened ahead closed without a reply asks again on a new one.
        drop(e);
        return;
    }
    if (n == 0) {
        answer_text(e, "400 Bad Request", "bad request\n", now);
        return;
    }
    e->held += static_cast<size_t>(n);
    gm_http_request req{};
    const int parsed = gm_http_parse_request(e->buf, e->held, &req);
    if (parsed == 1)
        route(s, e, req, now);
    else if (parsed < 0 || e->held > kRequestBuf - 1)
        answer_text(e, "400 Bad Request", "bad request\n", now);
}

// Unread bytes are taken in bounded rounds, so a peer that keeps sending cannot keep
// the thread here.
void drain(gm_http_pending* e) {
    uint8_t sink[4096];
    for (int k = 0; k < 16; ++k) {
        const int r = gm_sock_recv_nowait(e->sock, sink, sizeof sink);
        if (r == GM_SOCK_WOULD_BLOCK) return;
        if (r <= 0) {
            drop(e);
            return;
        }
    }
}

void on_deadline(gm_http_pending* e, uint64_t now) {
    if (e->phase == kPaused) {
        answer_text(e, "401 Unauthorized", "wrong PIN\n", now);
    } else if (e->phase == kReading && e->held > 0) {
        answer_text(e, "400 Bad Request", "bad request\n", now);
    } else {
        drop(e);  // silent to the end, or an answer not taken or drained in time
    }
}

// Room for one more connection from ipv4: the oldest of that address goes when it
// holds its share, else, in a full table, the oldest of the address holding most.
gm_http_pending* free_entry(gm_http_pending* table, uint32_t ipv4) {
    int mine = 0;
    gm_http_pending* free = nullptr;
    gm_http_pending* my_oldest = nullptr;
    for (int i = 0; i < kPendingMax; ++i) {
        gm_http_pending* e = &table[i];
        if (e->phase == kFree) {
            if (!free) free = e;
            continue;
        }
        if (e->ipv4 != ipv4) continue;
        ++mine;
        if (!my_oldest || e->since < my_oldest->since) my_oldest = e;
    }
    if (mine >= kPendingPerAddress) {
        drop(my_oldest);
        return my_oldest;
    }
    if (free) return free;
    int most = 0;
    gm_http_pending* victim = nullptr;
    for (int i = 0; i < kPendingMax; ++i) {
        int count = 0;
        for (int k = 0; k < kPendingMax; ++k) count += table[k].ipv4 == table[i].ipv4 ? 1 : 0;
        if (count > most || (count == most && table[i].since < victim->since)) {
            most = count;
            victim = &table[i];
        }
    }
    drop(victim);
    return victim;
}

void take_connection(gm_http_server* s, gm_socket sock, uint32_t ipv4, uint64_t now) {
    gm_http_pending* e = free_entry(s->pending, ipv4);
    e->sock = sock;
    e->ipv4 = ipv4;
    e->phase = kReading;
    e->since = now;
    e->until = now + static_cast<uint64_t>(kHeadTimeoutMs);
    e->held = 0;
    // The request has often come with the connection already.
    read_head(s, e, now);
}

void gm_http_accept_thread(void* arg) {
    auto* s = static_cast<gm_http_server*>(arg);
    gm_http_pending* table = s->pending;
    uint64_t backoff_until = 0;
    gm_sock_wait_item items[1 + kPendingMax];
    int index[1 + kPendingMax];  // entry of each wait item after the listener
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
        items[0] = {listening ? s->listener : GM_INVALID_SOCKET, 0, 0};
        int n = 1;
        for (int i = 0; i < kPendingMax; ++i) {
            const gm_http_pending& e = table[i];
            if (e.phase == kFree) continue;
            const uint64_t left = e.until > now ? e.until - now : 0;
            if (left < wait) wait = left;
            if (e.phase == kPaused) continue;  // only its time matters
            items[n] = {e.sock, e.phase == kWriting ? 1 : 0, 0};
            index[n++] = i;
        }
        if (gm_sock_wait_any(items, n, static_cast<int>(wait)) < 0)
            for (int k = 0; k < n; ++k) items[k].ready = 0;
        now = gm_now_ms();

        for (int k = 1; k < n; ++k) {
            gm_http_pending* e = &table[index[k]];
            if (!items[k].ready) continue;
            if (e->phase == kReading)
                read_head(s, e, now);
            else if (e->phase == kWriting)
                push_answer(e, now);
            else if (e->phase == kDraining)
                drain(e);
        }
        for (int i = 0; i < kPendingMax; ++i)
            if (table[i].phase != kFree && now >= table[i].until) on_deadline(&table[i], now);

        if (!listening || !items[0].ready) continue;
        for (int k = 0; k < kAcceptsPerRound; ++k) {
            uint32_t ipv4 = 0;
            int none_pending = 0;
            const gm_socket sock = gm_sock_accept_nowait(s->listener, &ipv4, &none_pending);
            if (sock == GM_INVALID_SOCKET) {
                if (!none_pending) backoff_until = gm_now_ms() + static_cast<uint64_t>(kAcceptBackoffMs);
                break;
            }
            take_connection(s, sock, ipv4, gm_now_ms());
        }
    }
    for (int i = 0; i < kPendingMax; ++i)
        if (table[i].phase != kFree) drop(&table[i]);
}

}  // namespace

gm_http_server* gm_http_server_start(const char* pin) {
    auto* s = new (std::nothrow) gm_http_server();
    if (!s) return nullptr;
    for (auto& slot : s->slots) slot.socket = GM_INVALID_SOCKET;
    for (auto& e : s->pending) forget(&e);
    s->listener = gm_sock_listen_any(GM_HTTP_PORT, &s->port);
    if (s->listener == GM_INVALID_SOCKET) {
        delete s;
        return nullptr;
    }
    gm_pin_guard_clear(&s->guard);
    store_pin(s, pin);
    // The accept thread takes every pending connection in a round without waiting.
    if (!gm_sock_set_nonblocking(s->listener, 1) || !gm_thread_create(&s->accept_thread, gm_http_accept_thread, s)) {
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

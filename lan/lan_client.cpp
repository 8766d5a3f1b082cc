#include "lan/lan_client.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/clock.h"
#include "common/status.h"
#include "common/text.h"
#include "lan/http_wire.h"
#include "lan/net.h"

namespace {

constexpr int kConnectMs = 3000;
constexpr int kSilenceMs = 5000;  // send and receive time-out: a silent server ends the watch
// A server that sends bytes but no picture must not hold the watch either: the whole
// head has the server's own head deadline, and every picture that decodes has to come
// within kPictureMs of the head or of the one before.
constexpr uint64_t kHeadMs = 5000;
constexpr uint64_t kPictureMs = 10000;
// Waits are cut into slices this long, so that a clock a test moves is seen promptly.
constexpr uint64_t kSliceMs = 250;
constexpr size_t kRecvBuf = 65536;

}  // namespace

struct gm_lan_view {
    // `lock` guards socket, stop, finished and first_part_sent and is held during
    // every callback. The rest is written by start before the thread runs, except
    // last_picture_ms, which only the client thread touches.
    std::mutex lock;
    gm_thread thread{};
    gm_socket socket = GM_INVALID_SOCKET;
    int stop = 0;
    int finished = 0;
    int first_part_sent = 0;
    char host[256] = {};
    int port = 0;
    char pin[16] = {};
    gm_lan_jpeg_fn on_jpeg = nullptr;
    gm_lan_status_fn on_status = nullptr;
    void* user = nullptr;
    uint64_t last_picture_ms = 0;  // gm_now_ms of the head or of the last picture shown
};

namespace {

void gm_lan_view_on_part(void* user, const uint8_t* data, size_t len) {
    auto* v = static_cast<gm_lan_view*>(user);
    std::lock_guard<std::mutex> g(v->lock);
    if (v->stop || !v->on_jpeg(v->user, data, len)) return;
    v->last_picture_ms = gm_now_ms();
    if (!v->first_part_sent) {
        v->first_part_sent = 1;
        v->on_status(v->user, GM_WATCH_STREAMING);
    }
}

// One receive that gives up at deadline (gm_now_ms time): a byte count, 0 when the peer
// closed, -1 on an error or when the deadline passed.
int recv_until(gm_socket s, void* buf, size_t cap, uint64_t deadline) {
    for (;;) {
        const uint64_t now = gm_now_ms();
        if (now >= deadline) return -1;
        const uint64_t left = deadline - now < kSliceMs ? deadline - now : kSliceMs;
        const int r = gm_sock_wait_readable(s, static_cast<int>(left));
        if (r < 0) return -1;
        if (r > 0) return gm_sock_recv(s, buf, cap);
    }
}

// Owns the receive buffer for one run.
struct recv_buffer {
    uint8_t* data = static_cast<uint8_t*>(std::malloc(kRecvBuf));
    ~recv_buffer() { std::free(data); }
};

struct multipart_guard {
    gm_multipart* mp;
    ~multipart_guard() { gm_multipart_free(mp); }
};

unsigned stream(gm_lan_view* v, gm_socket s, uint8_t* buf, size_t held, const gm_http_response& resp) {
    gm_multipart mp;
    if (!gm_multipart_init(&mp, resp.boundary)) return GM_WATCH_ENDED;
    multipart_guard guard{&mp};
    v->last_picture_ms = gm_now_ms();
    int fed = gm_multipart_feed(&mp, buf + resp.head_len, held - resp.head_len, gm_lan_view_on_part, v);
    uint64_t last_byte = gm_now_ms();
    while (fed == 0) {
        {
            std::lock_guard<std::mutex> g(v->lock);
            if (v->stop) break;
        }
        const uint64_t silence = last_byte + kSilenceMs, picture = v->last_picture_ms + kPictureMs;
        const int n = recv_until(s, buf, kRecvBuf, silence < picture ? silence : picture);
        if (n <= 0) break;  // closed, error, silence, or no picture shown in time
        last_byte = gm_now_ms();
        fed = gm_multipart_feed(&mp, buf, static_cast<size_t>(n), gm_lan_view_on_part, v);
    }
    return GM_WATCH_ENDED;
}

unsigned gm_lan_view_run(gm_lan_view* v) {
    recv_buffer rb;
    if (!rb.data) return GM_WATCH_ENDED;
    const gm_socket s = v->port > 0 && v->port <= 65535
                            ? gm_sock_connect(v->host, static_cast<unsigned>(v->port), kConnectMs)
                            : GM_INVALID_SOCKET;
    {
        std::lock_guard<std::mutex> g(v->lock);
        v->socket = s;
        // Stopped while connecting: the thread only has to clean up.
        if (v->stop || s == GM_INVALID_SOCKET) return GM_WATCH_ENDED;
    }
    gm_sock_set_timeouts(s, kSilenceMs);

    char req[GM_HTTP_REQUEST_BUF];
    const size_t req_len = gm_http_format_stream_get(req, sizeof req, v->host, static_cast<unsigned>(v->port), v->pin);
    if (req_len >= sizeof req || gm_sock_send_all(s, req, req_len) != 0) return GM_WATCH_ENDED;

    uint8_t* buf = rb.data;
    size_t held = 0;
    gm_http_response resp{};
    const uint64_t head_deadline = gm_now_ms() + kHeadMs;
    for (;;) {
        const int n = recv_until(s, buf + held, GM_HTTP_HEAD_LIMIT - held, head_deadline);
        if (n <= 0) return GM_WATCH_ENDED;
        held += static_cast<size_t>(n);
        const int r = gm_http_parse_response(buf, held, &resp);
        if (r < 0) return GM_WATCH_ENDED;
        if (r > 0) break;
        if (held >= GM_HTTP_HEAD_LIMIT) return GM_WATCH_ENDED;
    }
    switch (resp.status) {
    case 401: return GM_WATCH_BAD_PIN;
    case 429: return GM_WATCH_LOCKED;
    case 503: return GM_WATCH_BUSY;
    case 200: return stream(v, s, buf, held, resp);
    default: return GM_WATCH_ENDED;
    }
}

void gm_lan_view_thread(void* arg) {
    auto* v = static_cast<gm_lan_view*>(arg);
    const unsigned code = gm_lan_view_run(v);
    std::unique_lock<std::mutex> g(v->lock);
    if (v->stop) {
        // The stop has returned already and left the object to this thread.
        v->finished = 1;
        g.unlock();
        gm_sock_close(v->socket);
        delete v;
        return;
    }
    v->on_status(v->user, code);
    v->finished = 1;
    // The socket and the object now wait for gm_lan_view_stop, which joins first.
}

}  // namespace

gm_lan_view* gm_lan_view_start(const char* host, int port, const char* pin, gm_lan_jpeg_fn on_jpeg,
                               gm_lan_status_fn on_status, void* user) {
    if (!on_jpeg || !on_status) return nullptr;
    auto* v = new (std::nothrow) gm_lan_view;
    if (!v) return nullptr;
    gm_utf8_copy(v->host, sizeof v->host, host);
    v->port = port;
    gm_utf8_copy(v->pin, sizeof v->pin, pin);
    v->on_jpeg = on_jpeg;
    v->on_status = on_status;
    v->user = user;
    if (!gm_thread_create(&v->thread, gm_lan_view_thread, v)) {
        delete v;
        return nullptr;
    }
    return v;
}

void gm_lan_view_stop(gm_lan_view* v) {
    if (!v) return;
    pthread_t id;
    int finished;
    {
        std::lock_guard<std::mutex> g(v->lock);
        v->stop = 1;
        if (v->socket != GM_INVALID_SOCKET) gm_sock_shutdown(v->socket);  // wakes a blocked recv
        finished = v->finished;
        id = v->thread.id;
    }
    if (!finished) {
        // The thread frees the object when it ends and reports nothing; it may do so
        // the moment the lock is released, so only the copied id is used here.
        pthread_detach(id);
        return;
    }
    gm_thread_join(&v->thread);
    gm_sock_close(v->socket);
    delete v;
}

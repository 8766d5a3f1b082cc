// WebSocket client over libsoup 3.
//
//   caller thread --invoke--> soup thread (one GMainContext for every socket:
//                             connect, TLS, frames) --post--> Dispatcher thread
//                                                             (per socket: callbacks)
//
// The soup thread holds the socket's core while a connection is under way, so the
// core may end there; it then releases its dispatcher, which joins a thread that only
// ever runs callbacks and never waits for the soup thread.
#include <libsoup/soup.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <list>
#include <string>

#include "inet/rtc/dispatch.h"
#include "inet/rtc/rtc.h"

namespace rtc {
namespace detail {

namespace {

enum class WsState { Idle, Connecting, Open, Closing, Closed };

// The one GMainContext that every libsoup object lives on.
class SoupThread {
public:
    static SoupThread& get() {
        static SoupThread* t = new SoupThread();  // lives until the process ends
        return *t;
    }
    GMainContext* context() const { return ctx_; }

    // Runs f on the soup thread, later; never inline.
    void invoke(std::function<void()> f) {
        struct Job {
            std::function<void()> f;
            Handoff h;
        };
        auto* p = published(new Job{std::move(f), {}});
        GSource* src = g_idle_source_new();
        g_source_set_callback(
            src,
            [](gpointer d) -> gboolean {
                claimed<Job>(d)->f();
                return G_SOURCE_REMOVE;
            },
            p, [](gpointer d) { delete claimed<Job>(d); });
        g_source_attach(src, ctx_);
        g_source_unref(src);
    }

    // TLS databases by PEM text; soup thread only. A few distinct bundles at most.
    GTlsDatabase* database(const std::string& pem) {
        for (auto& d : dbs_)
            if (d.pem == pem) return d.db;
        Db d{pem, nullptr, -1};
        if (!make_database(&d)) return nullptr;
        if (dbs_.size() >= 8) {
            g_object_unref(dbs_.front().db);
            ::close(dbs_.front().fd);
            dbs_.pop_front();
        }
        dbs_.push_back(d);
        return d.db;
    }

private:
    SoupThread() {
        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(ctx_);
            g_main_loop_run(loop_);
        });
        thread_.detach();
    }

    struct Db {
        std::string pem;
        GTlsDatabase* db;
        int fd;  // the database reads its anchors from here when it verifies
    };

    // The anchors come from memory; GLib reads them from a file name, so hand it an
    // anonymous in-memory file, kept open as long as the database lives.
    static bool make_database(Db* d) {
        d->fd = memfd_create("gm-ca", MFD_CLOEXEC);
        if (d->fd < 0) return false;
        size_t off = 0;
        while (off < d->pem.size()) {
            ssize_t n = write(d->fd, d->pem.data() + off, d->pem.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", d->fd);
        GError* err = nullptr;
        if (off == d->pem.size()) d->db = g_tls_file_database_new(path, &err);
        g_clear_error(&err);
        if (!d->db) ::close(d->fd);
        return d->db != nullptr;
    }

    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::list<Db> dbs_;
};

// Why an opening failed, in words an operator can act on.
std::string failure_cause(const GError* err, SoupMessage* msg, bool timed_out) {
    if (timed_out) return "no answer in time";
    if (!err) return "connection failed";
    if (err->domain == G_TLS_ERROR && err->code == G_TLS_ERROR_BAD_CERTIFICATE && msg) {
        static const struct {
            GTlsCertificateFlags flag;
            const char* text;
        } kFlags[] = {
            {G_TLS_CERTIFICATE_UNKNOWN_CA, "certificate not trusted (no known root CA)"},
            {G_TLS_CERTIFICATE_BAD_IDENTITY, "certificate name mismatch"},
            {G_TLS_CERTIFICATE_NOT_ACTIVATED, "certificate not yet valid"},
            {G_TLS_CERTIFICATE_EXPIRED, "certificate expired"},
            {G_TLS_CERTIFICATE_REVOKED, "certificate revoked"},
            {G_TLS_CERTIFICATE_INSECURE, "certificate insecure"},
        };
        GTlsCertificateFlags got = soup_message_get_tls_peer_certificate_errors(msg);
        std::string text;
        for (const auto& f : kFlags)
            if (got & f.flag) text += (text.empty() ? "" : ", ") + std::string(f.text);
        return text.empty() ? "certificate not accepted" : text;
    }
    if (err->domain == G_TLS_ERROR)
        return err->code == G_TLS_ERROR_NOT_TLS ? "not a TLS server" : std::string("TLS failed: ") + err->message;
    if (err->domain == G_RESOLVER_ERROR) return "host name not resolved";
    if (err->domain == G_IO_ERROR) {
        switch (err->code) {
        case G_IO_ERROR_CONNECTION_REFUSED: return "connection refused";
        case G_IO_ERROR_HOST_UNREACHABLE: return "host unreachable";
        case G_IO_ERROR_NETWORK_UNREACHABLE: return "network unreachable";
        case G_IO_ERROR_TIMED_OUT: return "no answer in time";
        case G_IO_ERROR_HOST_NOT_FOUND: return "host name not resolved";
        default: break;
        }
    }
    if (err->domain == SOUP_WEBSOCKET_ERROR && msg && soup_message_get_status(msg) != 0)
        return "not a WebSocket service (HTTP " + std::to_string(soup_message_get_status(msg)) + ")";
    return err->message ? err->message : "connection failed";
}

// One line on stderr per change of cause: a service that stays unreachable is retried
// for hours, and its cause is said once. Soup thread only; kept to the process's end,
// like that thread.
std::string& last_failure() {
    static auto* line = new std::string();
    return *line;
}

void report_failure(const std::string& origin, const std::string& cause) {
    std::string line = "glimmora: cannot connect to the signalling service " + origin + ": " + cause;
    if (line == last_failure()) return;
    last_failure() = line;
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::string origin_of(const std::string& url) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return url;
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string o = std::string(g_uri_get_scheme(uri)) + "://" + host;
    if (g_uri_get_port(uri) > 0) o += ":" + std::to_string(g_uri_get_port(uri));
    g_uri_unref(uri);
    return o;
}

}  // namespace

struct WsCore : std::enable_shared_from_this<WsCore> {
    // fixed after construction
    WebSocketConfiguration cfg;
    std::shared_ptr<Dispatcher> disp;
    std::shared_ptr<TaskQueue> q;
    std::shared_ptr<Callbacks> cbs;
    std::atomic<WsState> state{WsState::Idle};

    // soup thread only
    SoupSession* session = nullptr;
    SoupMessage* msg = nullptr;  // held while opening, for its certificate errors
    std::string origin;
    SoupWebsocketConnection* conn = nullptr;
    GCancellable* cancel = nullptr;
    GSource* timer = nullptr;
    bool timed_out = false;
    bool user_closed = false;
    bool ended = false;
    std::string error;
    std::shared_ptr<WsCore> keep;  // self, while the soup side is in use

    // soup thread
    void start(const std::string& url);
    void finish(const std::string& err);
    void release();
    void do_close();

    void post(std::function<void(WsCore&)> f) {
        q->post([w = weak_from_this(), f = std::move(f)] {
            if (auto c = w.lock()) f(*c);
        });
    }
};

namespace {

void on_message(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
    auto* c = static_cast<WsCore*>(data);
    gsize n = 0;
    const auto* p = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &n)) : nullptr;
    message_variant msg;
    if (type == SOUP_WEBSOCKET_DATA_TEXT)
        msg = std::string(p ? p : "", n);
    else
        msg = binary(reinterpret_cast<const std::byte*>(p), reinterpret_cast<const std::byte*>(p) + n);
    // Decided here, on arrival: the socket's end may be recorded before the dispatcher
    // runs this, and a message that came before the end (a refusal, say) must not be lost.
    if (c->state != WsState::Open && c->state != WsState::Closing) return;
    auto shared = std::make_shared<message_variant>(std::move(msg));
    c->post([shared](WsCore& core) { core.cbs->fireMessage(std::move(*shared)); });
}

void on_error(SoupWebsocketConnection*, GError* err, gpointer data) {
    auto* c = static_cast<WsCore*>(data);
    if (c->error.empty()) c->error = err && err->message ? err->message : "WebSocket error";
}

void on_closed(SoupWebsocketConnection*, gpointer data) {
    auto* c = static_cast<WsCore*>(data);
    c->finish(c->error);
}

void on_connected(GObject* src, GAsyncResult* res, gpointer data) {
    auto* c = static_cast<WsCore*>(data);
    GError* err = nullptr;
    SoupWebsocketConnection* conn = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &err);
    if (c->timer) {
        g_source_destroy(c->timer);
        g_source_unref(c->timer);
        c->timer = nullptr;
    }
    if (!conn) {
        std::string text = c->timed_out          ? "connection timed out"
                           : err && err->message ? err->message
                                                 : "connection failed";
        if (!c->user_closed || c->timed_out) report_failure(c->origin, failure_cause(err, c->msg, c->timed_out));
        g_clear_object(&c->msg);
        g_clear_error(&err);
        c->finish(c->user_closed && !c->timed_out ? "" : text);
        return;
    }
    last_failure().clear();
    g_clear_object(&c->msg);
    c->conn = conn;
    g_signal_connect(conn, "message", G_CALLBACK(on_message), c);
    g_signal_connect(conn, "error", G_CALLBACK(on_error), c);
    g_signal_connect(conn, "closed", G_CALLBACK(on_closed), c);
    // libsoup counts whole seconds; a shorter interval still pings once a second.
    long long ping_ms = c->cfg.pingInterval ? c->cfg.pingInterval->count() : 0;
    guint ping = ping_ms > 0 ? static_cast<guint>((ping_ms + 999) / 1000) : 0;
    soup_websocket_connection_set_keepalive_interval(conn, ping);
    WsState expected = WsState::Connecting;
    if (c->user_closed || !c->state.compare_exchange_strong(expected, WsState::Open)) {
        c->do_close();  // closed by its owner while the handshake ran
        return;
    }
    c->post([](WsCore& core) { core.cbs->fireOpen(); });
}

}  // namespace

void WsCore::start(const std::string& url) {
    // The opening is bounded by our own timer; an open socket may be quiet for long.
    session = soup_session_new_with_options("timeout", 0u, "idle-timeout", 0u, nullptr);
    origin = origin_of(url);
    if (cfg.caCertificatePemFile) {
        GTlsDatabase* db = SoupThread::get().database(*cfg.caCertificatePemFile);
        if (!db) {
            report_failure(origin, "the CA certificates are unusable");
            finish("unusable CA certificates");
            return;
        }
        soup_session_set_tls_database(session, db);
    }
    msg = soup_message_new(SOUP_METHOD_GET, url.c_str());
    if (!msg) {
        finish("bad URL");
        return;
    }
    cancel = g_cancellable_new();
    long ms = cfg.connectionTimeout ? static_cast<long>(cfg.connectionTimeout->count()) : 10000;
    if (ms > 0) {
        timer = g_timeout_source_new(static_cast<guint>(ms));
        g_source_set_callback(
            timer,
            [](gpointer d) -> gboolean {
                auto* c = static_cast<WsCore*>(d);
                c->timed_out = true;
                g_cancellable_cancel(c->cancel);
                return G_SOURCE_CONTINUE;  // removed by on_connected
            },
            this, nullptr);
        g_source_attach(timer, SoupThread::get().context());
    }
    soup_session_websocket_connect_async(session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, cancel, on_connected,
                                         this);
}

// The end of the socket, reported once: an error first when there was one.
void WsCore::finish(const std::string& err) {
    if (ended) return;
    ended = true;
    state = WsState::Closed;
    post([err](WsCore& core) {
        if (!err.empty()) core.cbs->fireError(err);
        core.cbs->fireClosed();
    });
    release();
}

void WsCore::release() {
    if (conn) {
        g_signal_handlers_disconnect_by_data(conn, this);
        g_object_unref(conn);
        conn = nullptr;
    }
    if (cancel) {
        g_object_unref(cancel);
        cancel = nullptr;
    }
    g_clear_object(&msg);
    if (session) {
        g_object_unref(session);
        session = nullptr;
    }
    // Let go of ourselves last, after this frame is done with the fields.
    auto self = std::move(keep);
    if (self) SoupThread::get().invoke([self] {});
}

void WsCore::do_close() {
    user_closed = true;
    if (ended) return;
    if (conn) {
        if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        else if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_CLOSED)
            finish("");
    } else if (cancel) {
        g_cancellable_cancel(cancel);
    } else {
        finish("");
    }
}

}  // namespace detail

using detail::WsCore;
using detail::WsState;

WebSocket::WebSocket(WebSocketConfiguration config) : core_(std::make_shared<WsCore>()) {
    core_->cfg = std::move(config);
    core_->disp = detail::Dispatcher::make();
    core_->q = core_->disp->queue();
    core_->cbs = callbacks_;
}

WebSocket::~WebSocket() {
    callbacks_->clear();
    close();
}

bool WebSocket::open(const std::string& url) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    bool ok = uri && g_uri_get_host(uri) && *g_uri_get_host(uri) &&
              (std::string(g_uri_get_scheme(uri)) == "ws" || std::string(g_uri_get_scheme(uri)) == "wss");
    if (uri) g_uri_unref(uri);
    if (!ok) return false;
    WsState expected = WsState::Idle;
    if (!core_->state.compare_exchange_strong(expected, WsState::Connecting)) return false;
    core_->keep = core_;
    detail::SoupThread::get().invoke([c = core_.get(), url] { c->start(url); });
    return true;
}

bool WebSocket::send(message_variant data) {
    if (core_->state != WsState::Open) return false;
    auto shared = std::make_shared<message_variant>(std::move(data));
    detail::SoupThread::get().invoke([w = std::weak_ptr<WsCore>(core_), shared] {
        auto c = w.lock();
        if (!c || !c->conn || soup_websocket_connection_get_state(c->conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
        if (auto* s = std::get_if<std::string>(shared.get())) {
            GBytes* bytes = g_bytes_new(s->data(), s->size());
            soup_websocket_connection_send_message(c->conn, SOUP_WEBSOCKET_DATA_TEXT, bytes);
            g_bytes_unref(bytes);
        } else {
            const auto& b = std::get<binary>(*shared);
            soup_websocket_connection_send_binary(c->conn, b.data(), b.size());
        }
    });
    return true;
}

void WebSocket::close() {
    // One atomic step: the socket's own end may set Closed at any moment, and a
    // Closing written over it would never be undone.
    WsState s = core_->state;
    for (;;) {
        if (s == WsState::Closed || s == WsState::Closing) return;
        WsState next = s == WsState::Idle ? WsState::Closed : WsState::Closing;
        if (core_->state.compare_exchange_weak(s, next)) break;
    }
    if (s == WsState::Idle) return;
    detail::SoupThread::get().invoke([w = std::weak_ptr<WsCore>(core_)] {
        if (auto c = w.lock()) c->do_close();
    });
}

bool WebSocket::isOpen() const { return core_->state == WsState::Open; }

bool WebSocket::isClosed() const { return core_->state == WsState::Closed; }

}  // namespace rtc

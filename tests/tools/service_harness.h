#pragma once
// Test-only: runs the signalling service as a child process and drives it with
// scripted WebSocket clients on the test's own GMainContext.
#include <libsoup/soup.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

// The service binary on 127.0.0.1 (unless extra gives --listen) with port 0; stopped by
// its PID.
class ServiceProcess {
public:
    // env: "NAME=value" entries that replace or add to the test's environment.
    // prefix: a launcher put in front of the service (such as prlimit and its options).
    // stderr_file: where the service's standard error goes (empty: the test's own).
    explicit ServiceProcess(std::vector<std::string> extra, std::vector<std::string> env = {},
                            const std::vector<std::string>& prefix = {}, const std::string& stderr_file = {}) {
        for (char** e = environ; *e; e++) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const auto& x : env) replaced = replaced || x.compare(0, name.size(), name) == 0;
            if (!replaced) env.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> args = prefix;
        for (const char* a : {GM_SIGNAL_SERVER, "--port", "0"}) args.push_back(a);
        bool listen_given = false;
        for (const auto& a : extra) listen_given = listen_given || a == "--listen";
        if (!listen_given) args.insert(args.end(), {"--listen", "127.0.0.1"});
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        if (!stderr_file.empty())
            posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            pid_ = -1;
            close(out[0]);
            return;
        }
        // The first line on stdout is the bound port.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        port_ = std::atoi(line.c_str());
    }

    ~ServiceProcess() {
        if (pid_ > 0) stop();
    }

    // SIGTERM (or sig) and the exit status (0 when it shut down cleanly).
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && port_ > 0; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The test thread's own main context; every client below runs on it.
class TestLoop {
public:
    TestLoop() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
    ~TestLoop() {
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }

    // Runs the context until done() holds or timeout_ms have passed.
    bool run_until(const std::function<bool()>& done, int timeout_ms = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        bool expired = false;
        GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
        g_source_set_callback(
            timer,
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &expired, nullptr);
        g_source_attach(timer, ctx_);
        while (!done() && !expired && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(ctx_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        return done();
    }

private:
    GMainContext* ctx_;
};

class WsClient {
public:
    // Connects to url; tls_ca names a PEM file of roots to trust (empty: the system's);
    // from, a local address to connect from (any loopback address stands for a client);
    // headers, added to the opening handshake.
    static std::unique_ptr<WsClient> connect(TestLoop& loop, const std::string& url, const std::string& tls_ca = {},
                                             std::string* error = nullptr, const std::string& from = {},
                                             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        auto c = std::unique_ptr<WsClient>(new WsClient(from));
        if (!tls_ca.empty()) {
            GError* err = nullptr;
            GTlsDatabase* db = g_tls_file_database_new(tls_ca.c_str(), &err);
            if (!db) {
                if (error) *error = err->message;
                g_error_free(err);
                return nullptr;
            }
            g_object_set(c->session_, "tls-database", db, nullptr);
            g_object_unref(db);
        }
        SoupMessage* msg = soup_message_new("GET", url.c_str());
        if (!msg) return nullptr;
        for (const auto& [name, value] : headers)
            soup_message_headers_append(soup_message_get_request_headers(msg), name.c_str(), value.c_str());
        bool finished = false;
        struct Ctx {
            WsClient* c;
            bool* finished;
            std::string err;
        } ctx{c.get(), &finished, {}};
        soup_session_websocket_connect_async(
            c->session_, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer user) {
                auto* x = static_cast<Ctx*>(user);
                GError* e = nullptr;
                x->c->conn_ = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &e);
                if (e) {
                    x->err = e->message;
                    g_error_free(e);
                }
                *x->finished = true;
            },
            &ctx);
        loop.run_until([&] { return finished; }, 10000);
        g_object_unref(msg);
        if (!finished) {
            // Leave nothing pointing at ctx: cancel and drain the attempt.
            soup_session_abort(c->session_);
            loop.run_until([&] { return finished; }, 2000);
        }
        if (!c->conn_) {
            if (error) *error = ctx.err;
            return nullptr;
        }
        c->loop_ = &loop;
        g_signal_connect(c->conn_, "message", G_CALLBACK(on_message), c.get());
        g_signal_connect(c->conn_, "closed", G_CALLBACK(on_closed), c.get());
        return c;
    }

    ~WsClient() {
        if (conn_) {
            g_signal_handlers_disconnect_by_data(conn_, this);
            if (soup_websocket_connection_get_state(conn_) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            g_object_unref(conn_);
        }
        g_object_unref(session_);
    }

    void send(const std::string& text) { soup_websocket_connection_send_text(conn_, text.c_str()); }
    void send_binary(const std::string& bytes) {
        soup_websocket_connection_send_binary(conn_, bytes.data(), bytes.size());
    }
    void close() { soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr); }

    // The next text message, or nothing within timeout_ms.
    std::optional<std::string> next(int timeout_ms = 5000) {
        loop_->run_until([&] { return !msgs_.empty() || closed_; }, timeout_ms);
        if (msgs_.empty()) return std::nullopt;
        std::string m = msgs_.front();
        msgs_.pop_front();
        return m;
    }

    bool wait_closed(int timeout_ms = 5000) {
        return loop_->run_until([&] { return closed_; }, timeout_ms);
    }

    bool closed() const { return closed_; }

private:
    explicit WsClient(const std::string& from) {
        GInetAddress* ia = from.empty() ? nullptr : g_inet_address_new_from_string(from.c_str());
        if (!ia) {
            session_ = soup_session_new();
            return;
        }
        GSocketAddress* local = g_inet_socket_address_new(ia, 0);
        session_ = soup_session_new_with_options("local-address", local, nullptr);
        g_object_unref(local);
        g_object_unref(ia);
    }

    static void on_message(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer user) {
        auto* c = static_cast<WsClient*>(user);
        if (type != SOUP_WEBSOCKET_DATA_TEXT) return;  // not recorded: a test waiting for text then fails
        gsize n = 0;
        const auto* d = static_cast<const char*>(g_bytes_get_data(bytes, &n));
        c->msgs_.emplace_back(d ? d : "", n);
    }
    static void on_closed(SoupWebsocketConnection*, gpointer user) { static_cast<WsClient*>(user)->closed_ = true; }

    SoupSession* session_;
    SoupWebsocketConnection* conn_ = nullptr;
    TestLoop* loop_ = nullptr;
    std::deque<std::string> msgs_;
    bool closed_ = false;
};

// A WebSocket client written out by hand, so that a test can misbehave as a stranger
// would: hold a bare TCP connection, never authenticate, stop reading, or leave pings
// unanswered. While it waits it keeps the test's loop running, so that the well-behaved
// clients there go on answering the service's pings.
class RawClient {
public:
    // A TCP connection from `from` (a loopback address, or an IPv6 one routed to the
    // loopback) to the service on 127.0.0.1 or ::1; rcvbuf > 0 shrinks the receive
    // buffer first, so that a client that stops reading is felt at once.
    static std::unique_ptr<RawClient> tcp(TestLoop* loop, int port, const std::string& from = "127.0.0.1",
                                          int rcvbuf = 0) {
        bool v6 = from.find(':') != std::string::npos;
        int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        auto c = std::unique_ptr<RawClient>(new RawClient(fd, loop));
        if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_storage local{}, remote{};
        socklen_t len;
        if (v6) {
            auto* l = reinterpret_cast<sockaddr_in6*>(&local);
            auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
            l->sin6_family = r->sin6_family = AF_INET6;
            if (inet_pton(AF_INET6, from.c_str(), &l->sin6_addr) != 1) return nullptr;
            r->sin6_addr = in6addr_loopback;
            r->sin6_port = htons(static_cast<uint16_t>(port));
            len = sizeof(sockaddr_in6);
        } else {
            auto* l = reinterpret_cast<sockaddr_in*>(&local);
            auto* r = reinterpret_cast<sockaddr_in*>(&remote);
            l->sin_family = r->sin_family = AF_INET;
            if (inet_pton(AF_INET, from.c_str(), &l->sin_addr) != 1) return nullptr;
            r->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            r->sin_port = htons(static_cast<uint16_t>(port));
            len = sizeof(sockaddr_in);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), len) != 0)
            return nullptr;
        return c;
    }

    ~RawClient() { close(fd_); }

    // Sends the opening handshake and reads the reply: true on "101" within timeout_ms.
    bool upgrade(const std::string& path_and_query, int timeout_ms = 5000) {
        std::string req = "GET " + path_and_query +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!write_all(req)) return false;
        size_t end;
        auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(remaining(deadline))) return false;
        bool ok = buf_.compare(0, 12, "HTTP/1.1 101") == 0;
        buf_.erase(0, end + 4);
        return ok;
    }

    bool send_text(const std::string& text) { return send_frame(0x1, text); }

    // The next text message; nothing on time-out or at the end.
    std::optional<std::string> next(int timeout_ms = 5000) {
        auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int op;
            std::string payload;
            while (take_frame(op, payload)) {
                if (op == 0x1) return payload;
            }
            if (ended_ || !fill(remaining(deadline))) return std::nullopt;
        }
    }

    // True when the service ends the connection within timeout_ms; what arrives meanwhile
    // is read and dropped.
    bool wait_closed(int timeout_ms = 5000) {
        auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int op;
            std::string payload;
            while (take_frame(op, payload)) {
            }
            if (ended_) return true;
            if (!fill(remaining(deadline))) return ended_;
        }
    }

    bool answer_pings = true;

private:
    using clock = std::chrono::steady_clock;
    RawClient(int fd, TestLoop* loop) : fd_(fd), loop_(loop) {}

    static int remaining(clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    bool write_all(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    bool send_frame(int op, const std::string& payload) {
        std::string f(1, static_cast<char>(0x80 | op));
        size_t n = payload.size();
        if (n < 126) {
            f += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(n >> 8);
            f += static_cast<char>(n & 0xff);
        } else {
            f += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; i--) f += static_cast<char>((n >> (8 * i)) & 0xff);
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        for (size_t i = 0; i < n; i++) f += static_cast<char>(payload[i] ^ mask[i % 4]);
        return write_all(f);
    }

    // One whole frame from the buffer; pings are answered (or not), a close is echoed.
    bool take_frame(int& op, std::string& payload) {
        if (buf_.size() < 2) return false;
        auto b = [&](size_t i) { return static_cast<unsigned char>(buf_[i]); };
        op = b(0) & 0x0f;
        uint64_t n = b(1) & 0x7f;
        size_t at = 2;
        if (n == 126) {
            if (buf_.size() < 4) return false;
            n = (uint64_t(b(2)) << 8) | b(3);
            at = 4;
        } else if (n == 127) {
            if (buf_.size() < 10) return false;
            n = 0;
            for (size_t i = 2; i < 10; i++) n = (n << 8) | b(i);
            at = 10;
        }
        if (buf_.size() < at + n) return false;
        payload = buf_.substr(at, static_cast<size_t>(n));
        buf_.erase(0, at + static_cast<size_t>(n));
        if (op == 0x9 && answer_pings) send_frame(0xA, payload);
        if (op == 0x8) {
            if (answer_pings) send_frame(0x8, payload.substr(0, 2));
            ended_ = true;
        }
        return true;
    }

    // Reads what is there within timeout_ms; false when nothing came.
    bool fill(int timeout_ms) {
        auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            int slice = loop_ ? std::min(remaining(deadline), 10) : remaining(deadline);
            if (poll(&p, 1, slice) > 0) {
                char chunk[65536];
                ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    ended_ = true;
                    return false;
                }
                buf_.append(chunk, static_cast<size_t>(n));
                return true;
            }
            if (loop_) loop_->run_until([] { return false; }, 1);
            if (clock::now() >= deadline) return false;
        }
    }

    int fd_;
    TestLoop* loop_;
    std::string buf_;
    bool ended_ = false;
};

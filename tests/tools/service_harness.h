#pragma once
// Test-only: runs the signalling service as a child process and drives it with
// scripted WebSocket clients on the test's own GMainContext.
#include <libsoup/soup.h>

#include <gtest/gtest.h>

#include <poll.h>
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

// The service binary on 127.0.0.1 with port 0; stopped by its PID.
class ServiceProcess {
public:
    // env: "NAME=value" entries that replace or add to the test's environment.
    explicit ServiceProcess(std::vector<std::string> extra, std::vector<std::string> env = {})
    {
        for (char** e = environ; *e; e++) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const auto& x : env)
                replaced = replaced || x.compare(0, name.size(), name) == 0;
            if (!replaced)
                env.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> args = {GM_SIGNAL_SERVER, "--listen", "127.0.0.1", "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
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
            if (n <= 0)
                break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        port_ = std::atoi(line.c_str());
    }

    ~ServiceProcess()
    {
        if (pid_ > 0)
            stop();
    }

    // SIGTERM and the exit status (0 when it shut down cleanly).
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int port() const { return port_; }
    bool running() const { return pid_ > 0 && port_ > 0; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The test thread's own main context; every client below runs on it.
class TestLoop {
public:
    TestLoop() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
    ~TestLoop()
    {
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }

    // Runs the context until done() holds or timeout_ms have passed.
    bool run_until(const std::function<bool()>& done, int timeout_ms = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        bool expired = false;
        GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
        g_source_set_callback(
            timer, [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; },
            &expired, nullptr);
        g_source_attach(timer, ctx_);
        while (!done() && !expired && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(ctx_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        return done();
    }

private:
    GMainContext* ctx_;
};

class WsClient {
public:
    // Connects to url; tls_ca names a PEM file of roots to trust (empty: the system's).
    static std::unique_ptr<WsClient> connect(TestLoop& loop, const std::string& url,
                                             const std::string& tls_ca = {}, std::string* error = nullptr)
    {
        auto c = std::unique_ptr<WsClient>(new WsClient());
        if (!tls_ca.empty()) {
            GError* err = nullptr;
            GTlsDatabase* db = g_tls_file_database_new(tls_ca.c_str(), &err);
            if (!db) {
                if (error)
                    *error = err->message;
                g_error_free(err);
                return nullptr;
            }
            g_object_set(c->session_, "tls-database", db, nullptr);
            g_object_unref(db);
        }
        SoupMessage* msg = soup_message_new("GET", url.c_str());
        if (!msg)
            return nullptr;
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
            if (error)
                *error = ctx.err;
            return nullptr;
        }
        c->loop_ = &loop;
        g_signal_connect(c->conn_, "message", G_CALLBACK(on_message), c.get());
        g_signal_connect(c->conn_, "closed", G_CALLBACK(on_closed), c.get());
        return c;
    }

    ~WsClient()
    {
        if (conn_) {
            g_signal_handlers_disconnect_by_data(conn_, this);
            if (soup_websocket_connection_get_state(conn_) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            g_object_unref(conn_);
        }
        g_object_unref(session_);
    }

    void send(const std::string& text) { soup_websocket_connection_send_text(conn_, text.c_str()); }
    void send_binary(const std::string& bytes)
    {
        soup_websocket_connection_send_binary(conn_, bytes.data(), bytes.size());
    }
    void close()
    {
        soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    }

    // The next text message, or nothing within timeout_ms.
    std::optional<std::string> next(int timeout_ms = 5000)
    {
        loop_->run_until([&] { return !msgs_.empty() || closed_; }, timeout_ms);
        if (msgs_.empty())
            return std::nullopt;
        std::string m = msgs_.front();
        msgs_.pop_front();
        return m;
    }

    bool wait_closed(int timeout_ms = 5000)
    {
        return loop_->run_until([&] { return closed_; }, timeout_ms);
    }

    bool closed() const { return closed_; }

private:
    WsClient() : session_(soup_session_new()) {}

    static void on_message(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer user)
    {
        auto* c = static_cast<WsClient*>(user);
        if (type != SOUP_WEBSOCKET_DATA_TEXT)
            return;  // not recorded: a test waiting for text then fails
        gsize n = 0;
        const auto* d = static_cast<const char*>(g_bytes_get_data(bytes, &n));
        c->msgs_.emplace_back(d ? d : "", n);
    }
    static void on_closed(SoupWebsocketConnection*, gpointer user)
    {
        static_cast<WsClient*>(user)->closed_ = true;
    }

    SoupSession* session_;
    SoupWebsocketConnection* conn_ = nullptr;
    TestLoop* loop_ = nullptr;
    std::deque<std::string> msgs_;
    bool closed_ = false;
};

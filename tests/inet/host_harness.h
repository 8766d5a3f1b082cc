// Test-only pieces for the internet host: its status reports, a replaceable clock, a
// scripted signalling service in this process, and scripted viewers in processes of
// their own.
#pragma once

#include <fcntl.h>
#include <libsoup/soup.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "inet/host.h"
#include "inet/rtc/rtc.h"
#include "support/fake_clock.h"
#include "support/waitable.h"

// Callbacks on other threads record what they see under a mutex and wake the test thread, which
// waits on predicates over those records instead of sleeping. The service owns a private GLib main
// context, and its socket work, sends and closes included, is posted to that one thread. Its
// recorded connection times come from the replaceable clock, so they can be compared with the
// test's own advances. Child processes exchange lines over pipes instead, and their output is
// parsed as JSON one line at a time on the caller's thread.
extern char** environ;

namespace gmtest {

using namespace std::chrono_literals;

using gmtest::Waitable;

// Every (state, viewers) pair the host reported, in order.
struct Reports : Waitable {
    std::vector<std::pair<unsigned, int>> got;
    static void on_status(void* user, unsigned state, int viewers) {
        auto* r = static_cast<Reports*>(user);
        r->with([&] { r->got.emplace_back(state, viewers); });
    }
    bool wait_for(unsigned state, int viewers, std::chrono::milliseconds limit = 10s) {
        return wait([&] { return !got.empty() && got.back() == std::make_pair(state, viewers); }, limit);
    }
    size_t size() {
        return get([&] { return got.size(); });
    }
    std::pair<unsigned, int> last() {
        return get([&] { return got.empty() ? std::make_pair(0u, -1) : got.back(); });
    }
};

// The host's clock, moved by hand; tick() returns once the host's worker has acted on
// the move.
struct HostClock : FakeClock {
    HostClock() { gm_inet_share_set_pass_hook(&FakeClock::pass); }
    ~HostClock() { gm_inet_share_set_pass_hook(nullptr); }
};

// A signalling service scripted by the test, on its own main-loop thread. It answers
// "auth" as told, "ping" when told, and records every text that arrives.
class ScriptedService : public Waitable {
public:
    enum class Auth { ok, taken, silent };
    // Guarded by m.
    Auth auth = Auth::ok;
    bool pong = true;
    bool refuse = false;  // close every socket as soon as it opens
    int connections = 0;
    int closed = 0;                        // sockets whose closing handshake finished
    int probes = 0;                        // probe() sockets, counted apart from the host's
    std::vector<uint64_t> connect_times;   // the host's clock at each connection
    std::vector<std::string> paths;        // path and query of each connection
    std::vector<nlohmann::json> received;  // every text, parsed (null when not JSON)

    ScriptedService() {
        std::mutex sm;
        std::condition_variable scv;
        bool ready = false;
        // Started in the constructor's body, when the members declared after thread_ already have
        // their initial values.
        thread_ = std::thread([&] {
            ctx_ = g_main_context_new();
            // Must come before the server is created and listens, so that its sources attach to
            // this context and not to the process's default one.
            g_main_context_push_thread_default(ctx_);
            loop_ = g_main_loop_new(ctx_, FALSE);
            server_ = soup_server_new(nullptr, nullptr);
            soup_server_add_websocket_handler(server_, nullptr, nullptr, nullptr, on_socket, this, nullptr);
            // Port 0 lets the system pick a free port, which is read back below for url(). If
            // listening fails, port_ stays 0.
            if (soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr)) {
                GSList* uris = soup_server_get_uris(server_);
                if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
                g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            }
            {
                // port_ is set by now, so url() can read it without a lock. Notifying under sm
                // keeps the constructor from returning, and destroying scv, while notify_all is
                // still running.
                std::lock_guard lk(sm);
                ready = true;
                scv.notify_all();
            }
            g_main_loop_run(loop_);
            for (auto* c : conns_) {
                if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN)
                    soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
                // Closing handshakes that finish during the drain below no longer reach on_closed,
                // so they are not added to closed.
                g_signal_handlers_disconnect_by_data(c, this);
                g_object_unref(c);
            }
            soup_server_disconnect(server_);
            g_object_unref(server_);
            // Up to 50 rounds with 2 ms pauses, about 100 ms in all, let pending work such as
            // close frames run before the context is released.
            for (int i = 0; i < 50; ++i) {
                while (g_main_context_iteration(ctx_, FALSE)) {
                }
                g_usleep(2000);
            }
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(ctx_);
            g_main_context_unref(ctx_);
        });
        std::unique_lock lk(sm);
        scv.wait(lk, [&] { return ready; });
    }
    ~ScriptedService() {
        // Posted to the context rather than called directly: a quit issued before g_main_loop_run
        // had begun would be lost, while a queued one runs once the loop does.
        run([this] { g_main_loop_quit(loop_); });
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Sends text on the newest socket.
    void send(const std::string& text) {
        run([this, text] {
            if (!conns_.empty() && soup_websocket_connection_get_state(conns_.back()) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_send_text(conns_.back(), text.c_str());
        });
    }
    void send(const char* text) { send(std::string(text)); }
    void send(const nlohmann::json& j) { send(j.dump()); }
    void close_newest() {
        run([this] {
            if (!conns_.empty() && soup_websocket_connection_get_state(conns_.back()) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_close(conns_.back(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
        });
    }
    // Returns once every socket the program in this process began to open before the
    // call has reached the service: a probe opened through the same socket thread of the
    // program comes in behind them.
    bool probe() {
        const int before = get([&] { return probes; });
        rtc::WebSocket ws{rtc::WebSocketConfiguration{}};
        ws.open("ws://127.0.0.1:" + std::to_string(port_) + "/probe");
        const bool came = wait([&] { return probes > before; }, 10s);
        ws.close();
        return came;
    }
    // Messages of type t received so far.
    size_t count(const std::string& t) {
        std::lock_guard lk(m);
        size_t n = 0;
        for (const auto& j : received)
            if (j.is_object() && j.value("t", "") == t) ++n;
        return n;
    }
    bool wait_count(const std::string& t, size_t n, std::chrono::milliseconds limit = 10s) {
        return wait(
            [&] {
                size_t k = 0;
                for (const auto& j : received)
                    if (j.is_object() && j.value("t", "") == t) ++k;
                return k >= n;
            },
            limit);
    }
    // The last received message of type t (null when none).
    nlohmann::json last(const std::string& t) {
        std::lock_guard lk(m);
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (it->is_object() && it->value("t", "") == t) return *it;
        return nullptr;
    }

private:
    // Runs f on the service thread, in order. The jobs wait in a queue of our own:
    // GLib's hand-off alone is not seen by ThreadSanitizer.
    void run(std::function<void()> f) {
        {
            std::lock_guard lk(jobs_m_);
            jobs_.push_back(std::move(f));
        }
        g_main_context_invoke(
            ctx_,
            [](gpointer self) -> gboolean {
                static_cast<ScriptedService*>(self)->run_jobs();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    void run_jobs() {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lk(jobs_m_);
            jobs.swap(jobs_);
        }
        for (auto& f : jobs) f();
    }
    static void on_socket(SoupServer*, SoupServerMessage* msg, const char* path, SoupWebsocketConnection* conn,
                          gpointer self) {
        auto* s = static_cast<ScriptedService*>(self);
        GUri* uri = soup_server_message_get_uri(msg);
        std::string where = path ? path : "";
        if (uri && g_uri_get_query(uri)) where += std::string("?") + g_uri_get_query(uri);
        s->conns_.push_back(SOUP_WEBSOCKET_CONNECTION(g_object_ref(conn)));
        if (where == "/probe") {
            s->with([&] { ++s->probes; });
            soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            return;
        }
        bool refuse;
        s->with([&] {
            ++s->connections;
            s->connect_times.push_back(gm_now_ms());
            s->paths.push_back(where);
            refuse = s->refuse;
        });
        g_signal_connect(conn, "closed", G_CALLBACK(on_closed), self);
        if (refuse) {
            soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
            return;
        }
        g_signal_connect(conn, "message", G_CALLBACK(on_message), self);
    }
    static void on_closed(SoupWebsocketConnection*, gpointer self) {
        auto* s = static_cast<ScriptedService*>(self);
        s->with([&] { ++s->closed; });
    }
    static void on_message(SoupWebsocketConnection* c, gint type, GBytes* bytes, gpointer self) {
        auto* s = static_cast<ScriptedService*>(self);
        if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
        gsize n = 0;
        const auto* d = static_cast<const char*>(g_bytes_get_data(bytes, &n));
        auto j = nlohmann::json::parse(std::string(d ? d : "", n), nullptr, false);
        if (j.is_discarded()) j = nullptr;
        Auth auth;
        bool pong;
        s->with([&] {
            s->received.push_back(j);
            auth = s->auth;
            pong = s->pong;
        });
        const std::string t = j.is_object() ? j.value("t", "") : "";
        if (t == "auth" && auth != Auth::silent)
            soup_websocket_connection_send_text(c, auth == Auth::ok ? R"({"t":"ok"})" : R"({"t":"taken"})");
        if (t == "ping" && pong) soup_websocket_connection_send_text(c, R"({"t":"pong"})");
    }

    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    SoupServer* server_ = nullptr;
    std::vector<SoupWebsocketConnection*> conns_;  // service thread only
    std::mutex jobs_m_;                            // guards jobs_
    std::deque<std::function<void()>> jobs_;
    int port_ = 0;
};

// A child process with its stdin and stdout on pipes; stdout is read line by line.
// Ended by its PID (SIGKILL after a closed stdin was not enough).
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> args, std::vector<std::string> env_add = {}) {
        std::vector<std::string> env = std::move(env_add);
        for (char** e = environ; *e; e++) env.emplace_back(*e);
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        // Close-on-exec, so that a later child does not hold this one's stdin open and
        // keep it from seeing its end.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~ChildProcess() { end(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    // Closes stdin and waits up to 3 s, then kills.
    void end() {
        if (in_ >= 0) close(in_);
        in_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            int status;
            for (int i = 0; i < 150 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (out_ >= 0) close(out_);
        out_ = -1;
    }
    // The next line parsed as JSON, or null when none came within the limit.
    nlohmann::json next(std::chrono::milliseconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                auto j = nlohmann::json::parse(line, nullptr, false);
                if (!j.is_discarded()) return j;
                continue;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (out_ < 0) return nullptr;
            // Once the time is up, what is already in the pipe is still read.
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return nullptr;
            char tmp[4096];
            ssize_t n = read(out_, tmp, sizeof tmp);
            if (n <= 0) return nullptr;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    // Reads until a line of type t (returned) or the limit (null); others go to seen.
    nlohmann::json until(const std::string& t, std::chrono::milliseconds limit = 15s,
                         std::vector<nlohmann::json>* seen = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto j = next(std::max(left, std::chrono::milliseconds(0)));
            if (j.is_null()) return nullptr;
            if (j.value("t", "") == t) return j;
            if (seen) seen->push_back(j);
        }
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
};

}  // namespace gmtest

// Loopback delay from handing a JPEG to the server until every viewer has read
// the last byte of its part, for 1 and 4 viewers and two picture sizes; how
// new viewers fare while 50 idle connections arrive at once; and what one
// locked-out address asking as fast as it can costs the server.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan/http_server.h"
#include "lan/http_wire.h"
#include "lan/net.h"

namespace {

const char* const kPin = "112233";

struct Viewer {
    gm_socket s = GM_INVALID_SOCKET;
    std::thread t;
};

void BM_PushToLastByte(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    const size_t jpeg_len = static_cast<size_t>(state.range(1));
    gm_http_server* srv = gm_http_server_start(kPin);
    if (!srv) {
        state.SkipWithError("server did not start");
        return;
    }
    const int port = gm_http_server_port(srv);
    char head[GM_MJPEG_PART_HEADER_BUF];
    const size_t part_len = gm_mjpeg_part_header(head, sizeof head, static_cast<uint32_t>(jpeg_len)) + jpeg_len + 2;

    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    std::vector<Viewer> vs(static_cast<size_t>(viewers));
    for (auto& v : vs) {
        v.s = gm_sock_connect("127.0.0.1", static_cast<unsigned>(port), 2000);
        const std::string req = std::string("GET /stream?pin=") + kPin + " HTTP/1.1\r\n\r\n";
        gm_sock_send_all(v.s, req.data(), req.size());
        v.t = std::thread([&, s = v.s] {
            std::vector<char> buf(1 << 20);
            size_t want = GM_HTTP_STREAM_HEAD_LEN, got = 0;
            bool in_head = true;
            for (;;) {
                const int n = gm_sock_recv(s, buf.data(), std::min(buf.size(), want - got));
                if (n <= 0) return;
                got += static_cast<size_t>(n);
                if (got < want) continue;
                got = 0;
                if (in_head) {
                    in_head = false;
                    want = part_len;
                }
                std::lock_guard<std::mutex> lk(m);
                ++done;
                cv.notify_all();
            }
        });
    }
    {  // every stream head read: all PIN checks passed
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return done == viewers; });
        done = 0;
    }
    const std::string jpeg(jpeg_len, '\x42');
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        gm_http_server_push_jpeg(srv, jpeg.data(), jpeg.size());
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return done == viewers; });
        done = 0;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(jpeg_len) * viewers);
    for (auto& v : vs) gm_sock_shutdown(v.s);
    for (auto& v : vs) {
        v.t.join();
        gm_sock_close(v.s);
    }
    gm_http_server_stop(srv);
}
BENCHMARK(BM_PushToLastByte)
    ->ArgNames({"viewers", "jpeg_bytes"})
    ->Args({1, 100000})
    ->Args({4, 100000})
    ->Args({1, 400000})
    ->Args({4, 400000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

using BenchClock = std::chrono::steady_clock;
double ms_between(BenchClock::time_point a, BenchClock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A non-blocking connection attempt to 127.0.0.1:port from the loopback address
// `from`; -1 when no socket.
int connect_nb(int port, const char* from = "127.0.0.1") {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        close(s);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

// 50 connections from one computer open at once and say nothing. At 1 s a new
// viewer on another computer asks for a snapshot (its answer is timed), and from
// then on a new page request every 250 ms until one is served. Reports, over 15 s:
// when the snapshot was answered and with which status, when a new viewer was
// first served, and how many idle connections got any answer at all; then how many
// of the unanswered are answered once they send a request.
void BM_NewViewerAmongFiftyIdle(benchmark::State& state) {
    for (auto _ : state) {
        gm_http_server* srv = gm_http_server_start(kPin);
        if (!srv) {
            state.SkipWithError("server did not start");
            return;
        }
        const int port = gm_http_server_port(srv);
        const auto t0 = BenchClock::now();
        std::vector<int> idle;
        for (int i = 0; i < 50; ++i) idle.push_back(connect_nb(port, "127.0.0.2"));
        std::vector<bool> answered(idle.size(), false), gone(idle.size(), false);

        double snapshot_ms = -1, served_ms = -1;
        int snapshot_status = 0;  // 0: closed without an answer
        int snap = -1, probe = -1;
        bool snap_sent = false, probe_sent = false;
        auto next_probe = t0 + std::chrono::milliseconds(1000);
        const std::string snap_req = std::string("GET /snapshot.jpg?pin=") + kPin + " HTTP/1.1\r\n\r\n";
        const std::string page_req = "GET / HTTP/1.1\r\n\r\n";
        BenchClock::time_point snap_at{};
        while (ms_between(t0, BenchClock::now()) < 15000) {
            const auto now = BenchClock::now();
            if (snap < 0 && now >= t0 + std::chrono::milliseconds(1000)) {
                snap = connect_nb(port);
                snap_at = now;
            }
            if (served_ms < 0 && probe < 0 && now >= next_probe) {
                probe = connect_nb(port);
                probe_sent = false;
                next_probe = now + std::chrono::milliseconds(250);
            }
            std::vector<pollfd> fds;
            for (size_t i = 0; i < idle.size(); ++i) fds.push_back({answered[i] ? -1 : idle[i], POLLIN, 0});
            if (snap >= 0)
                fds.push_back({snapshot_ms < 0 ? snap : -1, static_cast<short>(snap_sent ? POLLIN : POLLOUT), 0});
            if (probe >= 0) fds.push_back({probe, static_cast<short>(probe_sent ? POLLIN : POLLOUT), 0});
            poll(fds.data(), fds.size(), 20);
            char buf[4096];
            for (size_t i = 0; i < idle.size(); ++i) {
                if (answered[i] || !fds[i].revents) continue;
                // A reset or an end without bytes is no answer; either way the socket is done.
                if (recv(idle[i], buf, sizeof buf, 0) <= 0) gone[i] = true;
                answered[i] = true;
            }
            size_t k = idle.size();
            if (snap >= 0) {
                const short rev = fds[k++].revents;
                if (!snap_sent && (rev & POLLOUT)) {
                    send(snap, snap_req.data(), snap_req.size(), MSG_NOSIGNAL);
                    snap_sent = true;
                } else if (snap_sent && snapshot_ms < 0 && (rev & (POLLIN | POLLHUP | POLLERR))) {
                    snapshot_ms = ms_between(snap_at, BenchClock::now());
                    char st[13] = {};
                    if (recv(snap, st, 12, MSG_PEEK) == 12) snapshot_status = std::atoi(st + 9);
                }
            }
            if (probe >= 0) {
                const short rev = fds[k].revents;
                if (!probe_sent && (rev & POLLOUT)) {
                    send(probe, page_req.data(), page_req.size(), MSG_NOSIGNAL);
                    probe_sent = true;
                } else if (probe_sent && (rev & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t n = recv(probe, buf, sizeof buf, 0);
                    if (n >= 12 && std::string(buf, 12) == "HTTP/1.1 200")
                        served_ms = ms_between(t0, BenchClock::now());
                    close(probe);
                    probe = -1;
                }
            }
        }
        int got = 0;
        for (size_t i = 0; i < idle.size(); ++i) got += answered[i] && !gone[i] ? 1 : 0;
        // The rest now send a request: one the server never heard of (the kernel
        // dropped its handshake while the queue was full) is answered only now.
        const std::string ask = "GET / HTTP/1.1\r\n\r\n";
        std::vector<size_t> silent;
        for (size_t i = 0; i < idle.size(); ++i)
            if (!answered[i]) {
                send(idle[i], ask.data(), ask.size(), MSG_NOSIGNAL);
                silent.push_back(i);
            }
        int late = 0;
        const auto t1 = BenchClock::now();
        while (!silent.empty() && ms_between(t1, BenchClock::now()) < 3000) {
            std::vector<pollfd> fds;
            for (size_t i : silent) fds.push_back({answered[i] ? -1 : idle[i], POLLIN, 0});
            poll(fds.data(), fds.size(), 20);
            char buf[256];
            for (size_t k = 0; k < silent.size(); ++k) {
                if (answered[silent[k]] || !fds[k].revents) continue;
                answered[silent[k]] = true;
                if (recv(idle[silent[k]], buf, sizeof buf, 0) > 0) ++late;
            }
        }
        for (int s : idle) close(s);
        if (snap >= 0) close(snap);
        if (probe >= 0) close(probe);
        gm_http_server_stop(srv);
        state.counters["snapshot_answer_ms"] = snapshot_ms;
        state.counters["snapshot_status"] = snapshot_status;
        state.counters["first_served_ms"] = served_ms;
        state.counters["idle_answered"] = got;
        state.counters["idle_unanswered"] = static_cast<double>(idle.size()) - got;
        state.counters["unanswered_then_answered_on_request"] = late;
    }
}
BENCHMARK(BM_NewViewerAmongFiftyIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

double process_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool read_exact(int fd, void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One request on a fresh connection, read until its answer is whole (by its
// Content-Length) or the server closes; 1 for a 429, 2 for any other answer. It
// does not wait for the server's close, as a client in a hurry would not.
int ask_once(int port, const std::string& req) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string got;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[512];
        for (;;) {
            const ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            const size_t end = got.find("\r\n\r\n");
            const size_t cl = got.find("Content-Length: ");
            if (end != std::string::npos && cl != std::string::npos &&
                got.size() >= end + 4 + std::strtoul(got.c_str() + cl + 16, nullptr, 10))
                break;
        }
    }
    close(s);
    if (got.size() < 12) return 0;
    return got.compare(0, 12, "HTTP/1.1 429") == 0 ? 1 : 2;
}

// One address, locked out after five wrong PINs, asks for the stream again and
// again as fast as four connections in a row each can, for 3 s. The asking runs
// in a child process, so this process's CPU time is the server's alone. Reports
// the answers per second, the server's share of one core and its CPU per answer,
// and the slowest of ten page loads from another computer meanwhile (1e9: one failed).
void BM_LockedAddressAsksAsFastAsItCan(benchmark::State& state) {
    constexpr int kClients = 4;
    constexpr int kFloodMs = 3000;
    for (auto _ : state) {
        // Forked before the server's threads exist, so the child may start its own.
        int go[2], result[2];
        if (pipe(go) != 0 || pipe(result) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        const pid_t child = fork();
        if (child < 0) {
            state.SkipWithError("no fork");
            return;
        }
        if (child == 0) {
            close(go[1]);
            close(result[0]);
            int port = 0;
            if (!read_exact(go[0], &port, sizeof port)) _exit(1);
            const std::string req = "GET /stream?pin=123456 HTTP/1.1\r\nHost: x\r\n\r\n";
            std::atomic<long> locked{0}, other{0};
            const auto end = BenchClock::now() + std::chrono::milliseconds(kFloodMs);
            std::vector<std::thread> ts;
            for (int i = 0; i < kClients; ++i)
                ts.emplace_back([&] {
                    while (BenchClock::now() < end) {
                        const int k = ask_once(port, req);
                        if (k == 1) ++locked;
                        if (k == 2) ++other;
                    }
                });
            for (auto& t : ts) t.join();
            const long counts[2] = {locked.load(), other.load()};
            if (write(result[1], counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) _exit(1);
            _exit(0);
        }
        close(go[0]);
        close(result[1]);
        gm_http_server* srv = gm_http_server_start(kPin);
        int port = srv ? gm_http_server_port(srv) : 0;
        // Five wrong PINs lock the address: four at once (as many as the server
        // has slots), then the fifth.
        std::vector<std::thread> wrong;
        for (int i = 0; i < 4 && srv; ++i)
            wrong.emplace_back([port] { ask_once(port, "GET /stream?pin=000000 HTTP/1.1\r\n\r\n"); });
        for (auto& t : wrong) t.join();
        if (srv) ask_once(port, "GET /stream?pin=000000 HTTP/1.1\r\n\r\n");
        const bool is_locked = srv && ask_once(port, "GET /stream?pin=654321 HTTP/1.1\r\n\r\n") == 1;
        if (!is_locked) port = 0;  // the child ends at once
        const auto t0 = BenchClock::now();
        const double c0 = process_cpu_s();
        long counts[2] = {0, 0};
        const bool go_sent = write(go[1], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
        // Meanwhile somebody on another computer opens the page, ten times in a row.
        double page_worst_ms = 0;
        for (int i = 0; i < 10 && go_sent && is_locked; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto p0 = BenchClock::now();
            const int s = connect_nb(port, "127.0.0.3");
            pollfd w{s, POLLOUT, 0};
            poll(&w, 1, 5000);
            const char req[] = "GET / HTTP/1.1\r\n\r\n";
            send(s, req, sizeof req - 1, MSG_NOSIGNAL);
            pollfd r{s, POLLIN, 0};
            poll(&r, 1, 5000);
            char head[13] = {};
            const bool page = recv(s, head, 12, 0) == 12 && std::strcmp(head, "HTTP/1.1 200") == 0;
            close(s);
            const double took = ms_between(p0, BenchClock::now());
            if (!page || took > page_worst_ms) page_worst_ms = page ? took : 1e9;
        }
        const bool ok = go_sent && read_exact(result[0], counts, sizeof counts);
        const double cpu = process_cpu_s() - c0;
        const double wall = std::chrono::duration<double>(BenchClock::now() - t0).count();
        close(go[1]);
        close(result[0]);
        waitpid(child, nullptr, 0);
        gm_http_server_stop(srv);
        if (!is_locked || !ok) {
            state.SkipWithError("the address was not locked, or the asking child failed");
            return;
        }
        const double answers = static_cast<double>(counts[0] + counts[1]);
        state.counters["answers_per_s"] = answers / wall;
        state.counters["share_429"] = answers > 0 ? static_cast<double>(counts[0]) / answers : 0;
        state.counters["server_cores"] = cpu / wall;
        state.counters["server_us_per_answer"] = answers > 0 ? 1e6 * cpu / answers : 0;
        state.counters["other_page_worst_ms"] = page_worst_ms;
    }
}
BENCHMARK(BM_LockedAddressAsksAsFastAsItCan)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

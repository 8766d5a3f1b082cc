// The LAN Motion-JPEG client against scripted servers on 127.0.0.1, against the
// program's own HTTP server, and its stop from every phase.
#include "lan/lan_client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/frame_store.h"
#include "common/clock.h"
#include "capture/jpeg_codec.h"
#include "common/status.h"
#include "lan/http_server.h"
#include "lan/http_wire.h"
#include "lan/net.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Uses the steady clock, so a change of the system time cannot upset the time limits below.
// Fractions of a millisecond are dropped.
long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Spells the header out instead of calling gm_mjpeg_part_header, so a change in that function does
// not alter what the scripted servers send.
std::string part(const std::string& jpeg) {
    return "--gmframe\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" +
           jpeg + "\r\n";
}
// The status is the code with its reason phrase. Content-Length has to stay in step with the
// two-byte body "no".
std::string plain(const std::string& status) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
}
const std::string kStreamHead(GM_HTTP_STREAM_HEAD, GM_HTTP_STREAM_HEAD_LEN);

// What the client reported, in order: "s<code>" for a status, "j:<bytes>" for a picture.
// A picture whose bytes begin with "junk" does not show; with `decode` set, only one
// the program's decoder takes shows.
class Recorder {
public:
    static void on_status(void* user, unsigned code) { static_cast<Recorder*>(user)->add("s" + std::to_string(code)); }
    static int on_jpeg(void* user, const void* data, size_t len) {
        auto* r = static_cast<Recorder*>(user);
        if (r->jpeg_hook) r->jpeg_hook();
        std::string bytes(static_cast<const char*>(data), len);
        const int shown = r->decode ? gm_decode_to_frames(data, len, GM_LAN_PICTURE_MAX_W, GM_LAN_PICTURE_MAX_H)
                                    : bytes.rfind("junk", 0) != 0;
        r->add("j:" + std::move(bytes));
        return shown;
    }
    gm_lan_view* start(int port, const char* pin = "123456", const char* host = "127.0.0.1") {
        return gm_lan_view_start(host, port, pin, on_jpeg, on_status, this);
    }
    // Waits until the events satisfy pred; false after the limit.
    bool wait(const std::function<bool(const std::vector<std::string>&)>& pred, std::chrono::milliseconds limit = 15s) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return pred(events_); });
    }
    bool wait_final(std::chrono::milliseconds limit = 15s) {
        return wait(
            [](const std::vector<std::string>& e) { return !e.empty() && e.back()[0] == 's' && e.back() != "s1"; },
            limit);
    }
    bool wait_count(size_t n, std::chrono::milliseconds limit = 15s) {
        return wait([n](const std::vector<std::string>& e) { return e.size() >= n; }, limit);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    std::function<void()> jpeg_hook;
    bool decode = false;

private:
    void add(std::string e) {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// One scripted server: accepts one connection, reads the request head, then runs
// the script with the connected socket. Ends its thread on destruction.
class Scripted {
public:
    using Script = std::function<void(gm_socket, Scripted&)>;
    explicit Scripted(Script script) {
        listener_ = gm_sock_listen_any(0, &port_);
        thread_ = std::thread([this, script] {
            uint32_t peer = 0;
            if (gm_sock_wait_readable(listener_, 10000) != 1) return;
            conn_ = gm_sock_accept(listener_, &peer);
            if (conn_ == GM_INVALID_SOCKET) return;
            gm_sock_set_timeouts(conn_, 10000);
            std::string req;
            char buf[1024];
            while (gm_http_header_end(reinterpret_cast<const uint8_t*>(req.data()), req.size()) == 0) {
                const int n = gm_sock_recv(conn_, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> g(m_);
                request_ = req;
            }
            script(conn_, *this);
            gm_sock_close(conn_);
        });
    }
    ~Scripted() {
        finish();
        thread_.join();
        gm_sock_close(listener_);
    }
    int port() const { return port_; }
    std::string request() {
        std::lock_guard<std::mutex> g(m_);
        return request_;
    }
    // Tells a waiting script to end.
    void finish() {
        std::lock_guard<std::mutex> g(m_);
        done_ = true;
        cv_.notify_all();
    }
    void wait_finish(std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, limit, [this] { return done_; });
    }
    bool finished() {
        std::lock_guard<std::mutex> g(m_);
        return done_;
    }
    static bool send(gm_socket s, const std::string& bytes) {
        return gm_sock_send_all(s, bytes.data(), bytes.size()) == 0;
    }

private:
    gm_socket listener_ = GM_INVALID_SOCKET;
    gm_socket conn_ = GM_INVALID_SOCKET;
    int port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string request_;
    bool done_ = false;
};

// Answers with the given bytes and closes.
Scripted::Script answer(std::string bytes) {
    // Captures the bytes by value, because the script runs on the server's thread after the
    // argument here is gone.
    return [bytes](gm_socket s, Scripted&) { Scripted::send(s, bytes); };
}

// A port nobody listens on right now.
int free_port() {
    // Port 0 lets the system choose a number. The listener is closed at once, so a connect to that
    // port finds nobody.
    int p = 0;
    gm_sock_close(gm_sock_listen_any(0, &p));
    return p;
}

TEST(LanClient, EveryAnswerGivesOneFinalStatusAndNoPicture) {
    const struct {
        const char* what;
        std::string bytes;
        const char* code;
    } cases[] = {
        {"401", plain("401 Unauthorized"), "s2"},
        {"429", plain("429 Too Many Requests"), "s3"},
        {"503", plain("503 Service Unavailable"), "s4"},
        {"404", plain("404 Not Found"), "s5"},
        {"400", plain("400 Bad Request"), "s5"},
        {"malformed head", "HTTP/1.1 2x0 OK\r\n\r\n", "s5"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "s5"},
        {"200 without a boundary", "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\nxxxx", "s5"},
        {"200 with an empty boundary",
         "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=\"\"\r\n\r\n", "s5"},
        {"close before any answer", "", "s5"},
        {"head cut off", "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=gmframe\r\n", "s5"},
        {"head without a blank line in 8192 bytes", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'), "s5"},
        {"stream head, then nothing", kStreamHead, "s5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        Scripted server(answer(c.bytes));
        gm_lan_view* v = r.start(server.port());
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(r.wait_final());
        gm_lan_view_stop(v);  // the thread has finished: this joins and frees
        EXPECT_EQ(r.events(), std::vector<std::string>{c.code});
    }
}

TEST(LanClient, RequestCarriesThePinCutTo15Bytes) {
    const struct {
        const char* pin;
        const char* query;
    } cases[] = {
        {"135790", "pin=135790"}, {"1234567890123456789", "pin=123456789012345"}, {"", "pin="}, {nullptr, "pin="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Recorder r;
        Scripted server(answer(plain("401 Unauthorized")));
        gm_lan_view* v = r.start(server.port(), c.pin);
        ASSERT_TRUE(r.wait_final());
        gm_lan_view_stop(v);
        EXPECT_EQ(server.request(), "GET /stream?" + std::string(c.query) +
                                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                        "\r\nUser-Agent: Glimmora\r\nConnection: close\r\n\r\n");
    }
}

// Pictures in order, split across sends at awkward places, a part without a length,
// then the server's close ends the watch. Streaming is told once the first picture
// was shown.
TEST(LanClient, WorkingStreamReportsStreamingOnceThenEveryPictureThenEnded) {
    const std::string big(200000, 'B');  // larger than one receive buffer
    const std::string bytes = kStreamHead + part("first") + part(big) +
                              "--gmframe\r\nContent-Type: image/jpeg\r\n\r\nno length\r\n" + part("last");
    Recorder r;
    Scripted server([&](gm_socket s, Scripted&) {
        // The head and the first part arrive together; the rest in 7-byte and 1-byte steps.
        const size_t first = kStreamHead.size() + 40;
        Scripted::send(s, bytes.substr(0, first));
        for (size_t i = first; i < bytes.size();) {
            const size_t n = i < first + 300 ? 1 : 7000;
            Scripted::send(s, bytes.substr(i, n));
            i += n;
        }
    });
    gm_lan_view* v = r.start(server.port());
    ASSERT_TRUE(r.wait_final());
    gm_lan_view_stop(v);
    EXPECT_EQ(r.events(), (std::vector<std::string>{"j:first", "s1", "j:" + big, "j:no length", "j:last", "s5"}));
}

TEST(LanClient, ServerStoppingMidPartEndsWithoutTheCutPicture) {
    Recorder r;
    Scripted server(answer(kStreamHead + part("whole") + part("cut off here").substr(0, 60)));
    gm_lan_view* v = r.start(server.port());
    ASSERT_TRUE(r.wait_final());
    gm_lan_view_stop(v);
    EXPECT_EQ(r.events(), (std::vector<std::string>{"j:whole", "s1", "s5"}));
}

TEST(LanClient, OversizedPartEndsTheWatch) {
    Recorder r;
    Scripted server(
        answer(kStreamHead + part("ok") + "--gmframe\r\nContent-Type: image/jpeg\r\nContent-Length: 16777217\r\n\r\n"));
    gm_lan_view* v = r.start(server.port());
    ASSERT_TRUE(r.wait_final());
    gm_lan_view_stop(v);
    EXPECT_EQ(r.events(), (std::vector<std::string>{"j:ok", "s1", "s5"}));
}

TEST(LanClient, NothingListeningAndBadPortsGiveEnded) {
    // A port outside the valid range is not refused by gm_lan_view_start. It returns a view as
    // usual and reports s5 through the callback, so callers have one way of handling a failed
    // watch.
    const struct {
        const char* host;
        int port;
    } cases[] = {{"127.0.0.1", free_port()}, {"127.0.0.1", 0}, {"127.0.0.1", 70000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        Recorder r;
        gm_lan_view* v = r.start(c.port, "123456", c.host);
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(r.wait_final());
        gm_lan_view_stop(v);
        EXPECT_EQ(r.events(), std::vector<std::string>{"s5"});
    }
    // Stopping a null view does nothing, which lets cleanup code call it for slots that were not
    // started.
    gm_lan_view_stop(nullptr);
    // The picture callback is required: without it no view is created, and there is nothing to
    // stop afterwards.
    EXPECT_EQ(gm_lan_view_start("127.0.0.1", 1, "1", nullptr, Recorder::on_status, nullptr), nullptr);
}

// A clock the test moves by hand, starting where the real one stands.
std::atomic<uint64_t> g_fake_ms{0};
uint64_t fake_clock() { return g_fake_ms.load(); }
struct FakeClock {
    FakeClock() {
        g_fake_ms = gm_now_ms();
        gm_clock_set(fake_clock);
    }
    ~FakeClock() { gm_clock_set(nullptr); }
    void advance(uint64_t ms) { g_fake_ms += ms; }
};

// Servers that keep sending but never show a picture: a head trickled a byte at a time,
// a stream without a part boundary, parts that never decode, and parts that stop
// decoding after some did. Each holds the client only until its deadline on the common
// clock (5 s for the head, 10 s from the head or the last picture shown), never
// before, and streaming is reported only for a picture that showed.
TEST(LanClient, ServersThatSendNoPictureAreGivenUpAtTheirDeadline) {
    const std::string junk_part = part("junk, not a picture");
    const struct {
        const char* what;
        std::string head;   // sent at once
        std::string drip;   // then again and again, one piece every few ms
        size_t drip_piece;  // bytes per piece
        uint64_t deadline;  // ms on the common clock
    } cases[] = {
        {"head a byte at a time", "", "HTTP/1.1 200 OK\r\nX-Pad: aaaa\r\n", 1, 5000},
        {"no part boundary", kStreamHead, "no boundary here ", 3, 10000},
        {"parts that never decode", kStreamHead, junk_part, junk_part.size(), 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        Recorder r;
        Scripted server([&](gm_socket s, Scripted& self) {
            if (!c.head.empty()) Scripted::send(s, c.head);
            for (size_t i = 0; !self.finished(); i = (i + c.drip_piece) % c.drip.size()) {
                if (!Scripted::send(s, c.drip.substr(i, c.drip_piece))) break;
                std::this_thread::sleep_for(5ms);
            }
        });
        gm_lan_view* v = r.start(server.port());
        std::this_thread::sleep_for(300ms);
        clock.advance(c.deadline - 100);
        EXPECT_FALSE(r.wait_final(500ms)) << "given up before the deadline";
        clock.advance(101);
        ASSERT_TRUE(r.wait_final(5s));
        gm_lan_view_stop(v);
        const auto e = r.events();
        EXPECT_EQ(e.back(), "s5");
        for (const auto& x : e) EXPECT_NE(x, "s1");
    }
}

TEST(LanClient, EachPictureThatShowsStartsTheNextTenSeconds) {
    FakeClock clock;
    Recorder r;
    std::atomic<int> good{0};  // good parts the script is to send next
    Scripted server([&](gm_socket s, Scripted& self) {
        Scripted::send(s, kStreamHead);
        while (!self.finished()) {
            const bool send_good = good > 0;
            if (send_good) --good;
            if (!Scripted::send(s, part(send_good ? "picture" : "junk"))) break;
            std::this_thread::sleep_for(5ms);
        }
    });
    auto shown = [](const std::vector<std::string>& e) { return std::count(e.begin(), e.end(), "j:picture"); };
    gm_lan_view* v = r.start(server.port());
    ASSERT_TRUE(r.wait([](const std::vector<std::string>& e) { return e.size() >= 3; }));
    clock.advance(6000);
    good = 1;
    ASSERT_TRUE(r.wait([](const std::vector<std::string>& e) { return std::count(e.begin(), e.end(), "s1") == 1; }));
    clock.advance(9000);  // 15 s after the head, 9 s after the picture
    EXPECT_FALSE(r.wait_final(500ms));
    good = 1;
    ASSERT_TRUE(r.wait([&](const std::vector<std::string>& e) { return shown(e) == 2; }));
    clock.advance(9900);
    EXPECT_FALSE(r.wait_final(500ms));
    clock.advance(200);
    ASSERT_TRUE(r.wait_final(5s));
    gm_lan_view_stop(v);
    const auto e = r.events();
    EXPECT_EQ(e.back(), "s5");
    EXPECT_EQ(std::count(e.begin(), e.end(), "s1"), 1);
    // Streaming came right after the first picture that showed.
    const auto first = std::find(e.begin(), e.end(), "j:picture");
    ASSERT_NE(first, e.end());
    EXPECT_EQ(*(first + 1), "s1");
}

// Accepts, reads the request and then says nothing: the client gives up after 5 s.
TEST(LanClientSlow, SilentServerEndsTheWatchAfterFiveSeconds) {
    for (const bool after_picture : {false, true}) {
        SCOPED_TRACE(after_picture ? "silent after a picture" : "silent before the head");
        Recorder r;
        Scripted server([&](gm_socket s, Scripted& self) {
            if (after_picture) Scripted::send(s, kStreamHead + part("one"));
            self.wait_finish();
        });
        const auto t0 = Clock::now();
        gm_lan_view* v = r.start(server.port());
        ASSERT_TRUE(r.wait_final(30s));
        const long waited = ms_since(t0);
        gm_lan_view_stop(v);
        EXPECT_GE(waited, 4900);
        EXPECT_LT(waited, 20000);
        if (after_picture)
            EXPECT_EQ(r.events(), (std::vector<std::string>{"j:one", "s1", "s5"}));
        else
            EXPECT_EQ(r.events(), std::vector<std::string>{"s5"});
    }
}

// A listener whose accept queue is full drops new handshakes, so a connect to it
// hangs until its time-out: the loopback stand-in for an address where nobody answers.
struct HungListener {
    gm_socket listener = GM_INVALID_SOCKET;
    std::vector<gm_socket> fillers;
    int port = 0;
    HungListener() {
        // The system picks the port. The second listen call, with a backlog of 0, then shrinks the
        // queue so that a few connections fill it.
        listener = gm_sock_listen_any(0, &port);
        ::listen(listener, 0);
        // Fill the queue; each further connect then hangs, so stop at the first one that does.
        for (int i = 0; i < 16; ++i) {
            // A connect that fails within 300 ms is taken as the sign that the queue is full.
            const gm_socket s = gm_sock_connect("127.0.0.1", static_cast<unsigned>(port), 300);
            if (s == GM_INVALID_SOCKET) break;
            // The connections are kept open and nobody accepts them, so their places in the queue
            // stay taken until the destructor runs.
            fillers.push_back(s);
        }
    }
    ~HungListener() {
        for (gm_socket s : fillers) gm_sock_close(s);
        gm_sock_close(listener);
    }
};

TEST(LanClientSlow, ConnectTimesOutAfterThreeSecondsAndAStopThenReturnsAtOnce) {
    HungListener hung;
    // At least one connection must have got through. Otherwise the port was not listening at all,
    // and the times below would say nothing about a full queue.
    ASSERT_FALSE(hung.fillers.empty());
    {
        Recorder r;
        const auto t0 = Clock::now();
        gm_lan_view* v = r.start(hung.port);
        ASSERT_TRUE(r.wait_final(20s));
        // 100 ms below the 3 s time-out, to allow for rounding.
        EXPECT_GE(ms_since(t0), 2900);
        gm_lan_view_stop(v);
        EXPECT_EQ(r.events(), std::vector<std::string>{"s5"});
    }
    {
        // Stopped while connecting: the stop does not wait for the connect, and the
        // thread ends later without a word, freeing the client itself.
        Recorder r;
        gm_lan_view* v = r.start(hung.port);
        // Gives the client's thread time to enter the connect, so the stop meets it there.
        std::this_thread::sleep_for(200ms);
        const auto t0 = Clock::now();
        gm_lan_view_stop(v);
        EXPECT_LT(ms_since(t0), 1000);
        // Waits 4.5 s for any event and expects none. The Recorder stays alive during this time,
        // so a late callback would be recorded and fail the test.
        EXPECT_FALSE(r.wait_count(1, 4500ms));  // past the connect's own time-out
    }
}

TEST(LanClient, StopWhileStreamingReturnsPromptlyAndNothingFollows) {
    Recorder r;
    std::atomic<int> sent{0};
    Scripted server([&](gm_socket s, Scripted& self) {
        Scripted::send(s, kStreamHead);
        while (!self.finished() && Scripted::send(s, part("frame " + std::to_string(sent)))) {
            ++sent;
            std::this_thread::sleep_for(2ms);
        }
    });
    gm_lan_view* v = r.start(server.port());
    ASSERT_TRUE(r.wait_count(5));
    const auto t0 = Clock::now();
    gm_lan_view_stop(v);
    EXPECT_LT(ms_since(t0), 1000);
    const auto seen = r.events();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r.events(), seen);
    // In order, nothing final.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1], "s1");
    for (size_t i = 0, n = 0; i < seen.size(); ++i) {
        if (i == 1) continue;
        EXPECT_EQ(seen[i], "j:frame " + std::to_string(n++));
    }
}

// A stop while a picture is being handed over waits for that callback and
// guarantees nothing after it, although the server still streams.
TEST(LanClient, StopDuringAPictureWaitsForItsCallback) {
    Recorder r;
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    r.jpeg_hook = [&] {
        std::unique_lock<std::mutex> g(m);
        inside = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
    };
    Scripted server([&](gm_socket s, Scripted& self) {
        Scripted::send(s, kStreamHead);
        while (!self.finished() && Scripted::send(s, part("pic"))) std::this_thread::sleep_for(5ms);
    });
    gm_lan_view* v = r.start(server.port());
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, 15s, [&] { return inside; }));
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        gm_lan_view_stop(v);
        stopped = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stopped) << "the stop returned while on_jpeg still ran";
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    stopper.join();
    const auto seen = r.events();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(r.events(), seen);
    // Parts already in the buffer may still be handed over until the stop gets the lock.
    ASSERT_GE(seen.size(), 1u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i == 1 ? "s1" : "j:pic");
}

// The program's own server on the other end: the right PIN streams what it is handed,
// a fifth stream from the same address takes the place of its oldest, a PIN change
// ends the stream, a wrong PIN is refused.
TEST(LanClient, AgainstTheProgramsServer) {
    Recorder watchers[4];  // outlives the rig, which stops their clients
    // Ends the pictures, the watchers and the server however the test leaves.
    struct Rig {
        gm_http_server* srv = gm_http_server_start("246810");
        std::atomic<bool> pushing{true};
        std::thread pusher;
        gm_lan_view* views[4] = {};
        ~Rig() {
            pushing = false;
            if (pusher.joinable()) pusher.join();
            for (gm_lan_view* v : views) gm_lan_view_stop(v);
            gm_http_server_stop(srv);
        }
    } rig;
    gm_http_server* srv = rig.srv;
    ASSERT_NE(srv, nullptr);
    const int port = gm_http_server_port(srv);
    rig.pusher = std::thread([&] {
        for (int i = 0; rig.pushing; ++i) {
            const std::string jpeg = "\xFF\xD8 picture " + std::to_string(i);
            gm_http_server_push_jpeg(srv, jpeg.data(), jpeg.size());
            std::this_thread::sleep_for(10ms);
        }
    });

    gm_lan_view** views = rig.views;
    for (int i = 0; i < 4; ++i) views[i] = watchers[i].start(port, "246810");
    for (auto& w : watchers) ASSERT_TRUE(w.wait_count(3));
    for (auto& w : watchers) {
        const auto e = w.events();
        EXPECT_EQ(e[0].rfind("j:\xFF\xD8 picture ", 0), 0u);
        EXPECT_EQ(e[1], "s1");
    }
    Recorder fifth;
    gm_lan_view* fifth_view = fifth.start(port, "246810");
    ASSERT_TRUE(fifth.wait_count(2));
    EXPECT_EQ(fifth.events()[0].rfind("j:\xFF\xD8 picture ", 0), 0u);
    EXPECT_EQ(fifth.events()[1], "s1");
    int replaced = 0;
    for (auto& w : watchers) replaced += w.wait_final(100ms) ? 1 : 0;
    EXPECT_EQ(replaced, 1);
    gm_http_server_set_pin(srv, "135790");
    ASSERT_TRUE(fifth.wait_final());
    gm_lan_view_stop(fifth_view);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(watchers[i].wait_final());
        gm_lan_view_stop(views[i]);
        views[i] = nullptr;
        EXPECT_EQ(watchers[i].events().back(), "s5");
    }
    {
        Recorder old_pin;
        gm_lan_view* v = old_pin.start(port, "246810");
        ASSERT_TRUE(old_pin.wait_final());
        gm_lan_view_stop(v);
        EXPECT_EQ(old_pin.events(), std::vector<std::string>{"s2"});
    }
}

// Python's HTTP server and GStreamer's multipartmux, run by the script beside this file.
class ForeignServer {
public:
    ForeignServer(const char* pin, int frames, const char* format = "jpeg") {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string frames_text = std::to_string(frames);
        const char* argv[] = {"python3", GM_FOREIGN_SERVER, pin, frames_text.c_str(), format, nullptr};
        if (posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        std::string line;
        char c;
        while (pid_ && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~ForeignServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = 0;
    int port_ = 0;
};

TEST(LanClient, WatchesAServerNobodyHereWrote) {
    ForeignServer server("424242", 12);
    ASSERT_GT(server.port(), 0) << "python3 with " GM_FOREIGN_SERVER " did not start";
    {
        Recorder r;
        gm_lan_view* v = r.start(server.port(), "111111");
        ASSERT_TRUE(r.wait_final());
        gm_lan_view_stop(v);
        EXPECT_EQ(r.events(), std::vector<std::string>{"s2"});
    }
    Recorder r;
    gm_lan_view* v = r.start(server.port(), "424242");
    ASSERT_TRUE(r.wait_final(30s));
    gm_lan_view_stop(v);
    const auto e = r.events();
    ASSERT_EQ(e.size(), 14u);
    EXPECT_EQ(e[1], "s1");
    EXPECT_EQ(e.back(), "s5");
    // Every picture is a whole JPEG: it decodes to the red 160x120 that was sent.
    gm_frames_init();
    gm_jpeg_init();
    for (size_t i = 0; i + 1 < e.size(); ++i) {
        if (i == 1) continue;
        SCOPED_TRACE(i);
        gm_frames_reset();
        ASSERT_EQ(e[i].rfind("j:", 0), 0u);
        ASSERT_EQ(gm_decode_to_frames(e[i].data() + 2, e[i].size() - 2), 1);
        int w = 0, h = 0;
        const uint8_t* px = gm_frames_begin_read(&w, &h);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(w, 160);
        EXPECT_EQ(h, 120);
        const uint8_t* mid = px + (60 * 160 + 80) * 4;
        EXPECT_GT(mid[2], 200);
        EXPECT_LT(mid[1], 60);
        EXPECT_LT(mid[0], 60);
        gm_frames_end_read();
    }
    gm_frames_free();
}

}  // namespace

namespace {

// The same deadlines on the real clock: a head trickled a byte every 100 ms (which kept
// "Waiting for ..." up for 8192 s before), and a foreign server streaming PNGs that the
// program does not show, which now ends about 10 s after its head, streaming never told.
TEST(LanClientSlow, NoPictureEndsTheWatchOnTheRealClock) {
    {
        Recorder r;
        Scripted server([&](gm_socket s, Scripted& self) {
            const std::string head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(4000, 'a');
            for (size_t i = 0; i < head.size() && !self.finished(); ++i) {
                if (!Scripted::send(s, head.substr(i, 1))) break;
                std::this_thread::sleep_for(100ms);
            }
        });
        const auto t0 = Clock::now();
        gm_lan_view* v = r.start(server.port());
        ASSERT_TRUE(r.wait_final(30s));
        const long waited = ms_since(t0);
        gm_lan_view_stop(v);
        EXPECT_GE(waited, 4900);
        EXPECT_LT(waited, 15000);
        EXPECT_EQ(r.events(), std::vector<std::string>{"s5"});
    }
    ForeignServer server("424242", 3000, "png");
    ASSERT_GT(server.port(), 0) << "python3 with " GM_FOREIGN_SERVER " did not start";
    gm_frames_init();
    gm_jpeg_init();
    Recorder r;
    r.decode = true;
    const auto t0 = Clock::now();
    gm_lan_view* v = r.start(server.port(), "424242");
    ASSERT_TRUE(r.wait_final(40s));
    const long waited = ms_since(t0);
    gm_lan_view_stop(v);
    gm_frames_free();
    const auto e = r.events();
    EXPECT_GE(waited, 9900);
    EXPECT_LT(waited, 25000);
    EXPECT_GT(e.size(), 10u) << "the server sent pictures all along";
    EXPECT_EQ(e.back(), "s5");
    for (size_t i = 0; i + 1 < e.size(); ++i) {
        EXPECT_EQ(e[i].rfind("j:\x89PNG", 0), 0u) << i;
    }
}

}  // namespace

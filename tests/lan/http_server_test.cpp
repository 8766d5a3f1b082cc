// Wire tests against a running server on 127.0.0.1.
#include "lan/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "support/fake_clock.h"
#include "lan/http_wire.h"
#include "lan/net.h"
#include "lan/pin_page.h"
#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
// Elapsed time is measured on the steady clock and not on the clock the server asks, so the limits
// checked with it still hold while a test has swapped the server's clock.
long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Some request targets below spell these digits out instead of using the constant, and the wrong
// PINs in the lockout test are built around them, so a change here has to be carried there too.
const char* const kPin = "135790";

// Builds the complete expected answer, so a header that is added, dropped or reordered fails the
// comparison. The length is taken from the body: "not found\n" gives Content-Length: 10.
std::string plain(const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}
// One picture as it stands on the wire. Content-Length counts the picture alone, not the line
// break after it: "after" gives 5, followed by five bytes and then CRLF.
std::string part(const std::string& jpeg) {
    return "--gmframe\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" +
           jpeg + "\r\n";
}
// The head carries no Content-Length and ends with its blank line. Reading exactly this many bytes
// therefore leaves the socket at the start of the first part.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=gmframe\r\nCache-Control: no-store\r\n"
    "Pragma: no-cache\r\nConnection: close\r\n\r\n";

using gm_test::connect_from;

struct Client {
    gm_socket s = GM_INVALID_SOCKET;
    explicit Client(int port, const char* from = "127.0.0.1") {
        s = connect_from(port, from);
        gm_sock_set_timeouts(s, 8000);
    }
    ~Client() { gm_sock_close(s); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool send(const std::string& text) { return gm_sock_send_all(s, text.data(), text.size()) == 0; }
    // Everything up to the peer's close (or a time-out); `ended` is 0 for a clean
    // close and -1 for a reset, an error or a time-out.
    int ended = 1;
    std::string read_all() {
        std::string out;
        char buf[65536];
        for (;;) {
            const int n = gm_sock_recv(s, buf, sizeof buf);
            ended = n;
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    std::string read_n(size_t want) {
        std::string out;
        char buf[65536];
        while (out.size() < want) {
            const int n = gm_sock_recv(s, buf, std::min(sizeof buf, want - out.size()));
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // 0 when the peer closed, -1 on time-out or error, else bytes read.
    int peek_end(int ms) {
        gm_sock_set_timeouts(s, ms);
        char c;
        return gm_sock_recv(s, &c, 1);
    }
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// One request on its own connection, read until the server closes. Not for a stream request that
// is going to be admitted, since that connection stays open.
std::string fetch(int port, const std::string& request) {
    Client c(port);
    c.send(request);
    return c.read_all();
}

// The count changes on the server's side some time after the client acts, so it is polled every 5
// ms. The last look after the deadline catches a change that came during the final sleep.
bool wait_viewers(gm_http_server* s, int n, int ms = 3000) {
    const auto t = Clock::now();
    while (ms_since(t) < ms) {
        if (gm_http_server_viewers(s) == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return gm_http_server_viewers(s) == n;
}

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        srv = gm_http_server_start(kPin);
        ASSERT_NE(srv, nullptr);
        port = gm_http_server_port(srv);
        ASSERT_GT(port, 0);
    }
    void TearDown() override { gm_http_server_stop(srv); }
    void push(const std::string& jpeg) { gm_http_server_push_jpeg(srv, jpeg.data(), jpeg.size()); }
    // An open stream whose head has been read, so its PIN check is done.
    std::unique_ptr<Client> open_stream(const char* from = "127.0.0.1") {
        auto c = std::make_unique<Client>(port, from);
        c->send(get(std::string("/stream?pin=") + kPin));
        EXPECT_EQ(c->read_n(kStreamHead.size()), kStreamHead);
        return c;
    }
    gm_http_server* srv = nullptr;
    int port = 0;
};

// The root page ignores its query and also accepts bare line feeds; other paths must match whole
// and in case. The requests with a NUL give their length explicitly, because a string built from a
// plain literal would stop at the NUL: 3 + 1 + 3 for the first word, 3 for " / ", 8 for the
// version and 4 for the line ends make 22.
TEST_F(Server, PlainResponsesAreByteExact) {
    const std::string page(reinterpret_cast<const char*>(gm_pin_page), gm_pin_page_len);
    struct Case {
        std::string request;
        std::string want;
    } cases[] = {
        {get("/"), plain("200 OK", "text/html; charset=utf-8", page)},
        {"GET /?pin=000000&x HTTP/1.0\n\n", plain("200 OK", "text/html; charset=utf-8", page)},
        {get("/index.html"), plain("404 Not Found", "text/plain", "not found\n")},
        {get("/stream/"), plain("404 Not Found", "text/plain", "not found\n")},
        {get("/Stream?pin=135790"), plain("404 Not Found", "text/plain", "not found\n")},
        {"POST /stream HTTP/1.1\r\n\r\n", plain("405 Method Not Allowed", "text/plain", "GET only\n")},
        {"GET stream HTTP/1.1\r\n\r\n", plain("400 Bad Request", "text/plain", "bad request\n")},
        {"GET / HTTP/1.1\r\n", plain("400 Bad Request", "text/plain", "bad request\n")},  // closed early
        // A NUL is a byte of the word it stands in, not its end.
        {std::string("GET\0XYZ / HTTP/1.1\r\n\r\n", 22), plain("405 Method Not Allowed", "text/plain", "GET only\n")},
        {std::string("GET /stream\0abc?pin=135790 HTTP/1.1\r\n\r\n", 39),
         plain("404 Not Found", "text/plain", "not found\n")},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), plain("404 Not Found", "text/plain", "not found\n")},
    };
    // The request without a blank line is followed by a half-close. This tells the server that
    // nothing more is coming, so the 400 need not wait for the head time-out, while the client can
    // still read the answer.
    for (const auto& c : cases) {
        Client cl(port);
        ASSERT_TRUE(cl.send(c.request));
        if (c.request.find("\r\n\r\n") == std::string::npos && c.request.find("\n\n") == std::string::npos)
            gm_sock_shutdown_send(cl.s);
        EXPECT_EQ(cl.read_all(), c.want) << c.request;
    }
}

TEST_F(Server, FullHeadBufferWithoutBlankLineIs400AtOnce) {
    Client c(port);
    const auto t = Clock::now();
    // "GET /" is 5 bytes, and 4091 more make 4096 without a single line end. The client does not
    // half-close, so a full buffer is the only thing that can bring the answer early.
    ASSERT_TRUE(c.send("GET /" + std::string(4091, 'a')));
    EXPECT_EQ(c.read_all(), plain("400 Bad Request", "text/plain", "bad request\n"));
    EXPECT_LT(ms_since(t), 2500) << "at once, not after the 5 s head time-out";
}

// Six tries are one more than the five wrong PINs that bring the lock. Had they counted, the
// stream opened afterwards would read a 429 instead of the stream head.
TEST_F(Server, PostDoesNotCountAsAWrongPin) {
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(fetch(port, "POST /stream?pin=000000 HTTP/1.1\r\n\r\n"),
                  plain("405 Method Not Allowed", "text/plain", "GET only\n"));
    auto s = open_stream();
    EXPECT_EQ(gm_http_server_viewers(srv), 1);
}

TEST_F(Server, StreamSendsOnlyPicturesStoredAfterItsPinCheck) {
    push("old picture");
    auto c = open_stream();
    EXPECT_EQ(gm_http_server_viewers(srv), 1);
    const std::string first(
        "\xff\xd8"
        "first\r\n--gmframe\xff\xd9",
        19);
    push(first);
    EXPECT_EQ(c->read_n(part(first).size()), part(first));
    const std::string big(200000, '\x5a');
    push(big);
    EXPECT_TRUE(c->read_n(part(big).size()) == part(big));
    c.reset();
}

// Every viewer gets each picture whole and byte for byte, framed the same, also one
// larger than the kernel's buffers (sent in several calls) and one handed over
// without a copy. A picture refused for its size is freed (the sanitizer builds
// would report the leak).
TEST_F(Server, ViewersGetTheSamePartsByteForByte) {
    std::vector<std::unique_ptr<Client>> viewers;
    for (int i = 0; i < 3; ++i) viewers.push_back(open_stream());
    ASSERT_TRUE(wait_viewers(srv, 3));
    std::string big(3 * 1048576 + 7, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31u + (i >> 13));
    const std::string pictures[] = {std::string("\xff\xd8"
                                                "a\r\n--gmframe\r\n\xff\xd9",
                                                16),
                                    big, "z"};
    for (size_t k = 0; k < 3; ++k) {
        if (k == 1) {
            void* owned = std::malloc(big.size());
            ASSERT_NE(owned, nullptr);
            std::memcpy(owned, big.data(), big.size());
            gm_http_server_give_jpeg(srv, owned, big.size());
        } else {
            push(pictures[k]);
        }
        // Each viewer reads the whole part before the next picture comes, so none is skipped.
        for (auto& v : viewers) EXPECT_TRUE(v->read_n(part(pictures[k]).size()) == part(pictures[k])) << k;
    }
    gm_http_server_give_jpeg(srv, std::malloc(1), 0);
    gm_http_server_give_jpeg(nullptr, std::malloc(1), 1);
    push("after");
    for (auto& v : viewers) EXPECT_EQ(v->read_n(part("after").size()), part("after"));
}

TEST_F(Server, SnapshotAnswersWithAPictureStoredAfterItsCheck) {
    push("held before");
    Client c(port);
    c.send(get(std::string("/snapshot.jpg?t=5&pin=") + kPin));
    // A snapshot counts as a viewer once its PIN has passed. Pushing before that could make
    // "fresh" a picture from before the check, and the request would then wait in vain for
    // another.
    ASSERT_TRUE(wait_viewers(srv, 1));
    push("fresh");
    EXPECT_EQ(c.read_all(),
              "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\nfresh");
    EXPECT_TRUE(wait_viewers(srv, 0));
}

TEST_F(Server, PinChangeEndsEveryStreamAndClearsTheTable) {
    auto a = open_stream();
    auto b = open_stream();
    Client snap(port);
    snap.send(get(std::string("/snapshot.jpg?pin=") + kPin));
    ASSERT_TRUE(wait_viewers(srv, 3));

    gm_http_server_set_pin(srv, "246801");
    // Pushed right after the change, this picture must reach none of the three old viewers: a part
    // would make the peeks below return 1 instead of 0, and the waiting snapshot must get its 503
    // instead of the picture.
    push("after the change");
    EXPECT_EQ(a->peek_end(2000), 0) << "stream ended without another part";
    EXPECT_EQ(b->peek_end(2000), 0);
    EXPECT_EQ(snap.read_all(), plain("503 Service Unavailable", "text/plain", "no picture yet\n"));
    EXPECT_TRUE(wait_viewers(srv, 0));

    // The refusal of a wrong PIN is held back for about a second. Running it on another thread
    // lets the request with the new PIN be served in the meantime.
    auto old_pin = std::async(std::launch::async, [&] { return fetch(port, get("/stream?pin=135790")); });
    Client fresh(port);
    fresh.send(get("/stream?pin=246801"));
    EXPECT_EQ(fresh.read_n(kStreamHead.size()), kStreamHead);
    EXPECT_EQ(old_pin.get(), plain("401 Unauthorized", "text/plain", "wrong PIN\n"));
}

// With the four slots taken, what needs no slot is answered all the same, a
// complete right-PIN request is refused with a 503 that it reads in full, and a
// slot that frees goes to the next request.
TEST_F(Server, FullSlotsStillAnswerWhatNeedsNoSlot) {
    std::vector<std::unique_ptr<Client>> streams;
    for (int i = 0; i < 4; ++i) streams.push_back(open_stream("127.0.0.2"));
    ASSERT_EQ(gm_http_server_viewers(srv), 4);
    const std::string page(reinterpret_cast<const char*>(gm_pin_page), gm_pin_page_len);
    const std::string refused = plain("503 Service Unavailable", "text/plain", "too many viewers\n");

    auto wrong = std::async(std::launch::async, [&] {
        Client c(port, "127.0.0.3");
        c.send(get("/stream?pin=000000"));
        return c.read_all();
    });
    struct Case {
        std::string request;
        std::string want;
    } cases[] = {
        {get("/"), plain("200 OK", "text/html; charset=utf-8", page)},
        {get("/nothing"), plain("404 Not Found", "text/plain", "not found\n")},
        {"PUT / HTTP/1.1\r\n\r\n", plain("405 Method Not Allowed", "text/plain", "GET only\n")},
        {"GET nothing HTTP/1.1\r\n\r\n", plain("400 Bad Request", "text/plain", "bad request\n")},
        {get(std::string("/snapshot.jpg?pin=") + kPin), refused},
        // Sent its request and more: the unread rest must not turn the answer into a reset.
        {get(std::string("/stream?pin=") + kPin) + std::string(3000, 'x'), refused},
    };
    for (const auto& c : cases) {
        Client cl(port, "127.0.0.3");
        ASSERT_TRUE(cl.send(c.request));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(cl.read_all(), c.want) << c.request;
        EXPECT_EQ(cl.ended, 0) << "closed cleanly, not reset: " << c.request;
    }
    EXPECT_EQ(wrong.get(), plain("401 Unauthorized", "text/plain", "wrong PIN\n"));
    EXPECT_EQ(gm_http_server_viewers(srv), 4);

    // One viewer leaves; its send fails on a later picture and the slot is reaped.
    streams[0].reset();
    const auto t = Clock::now();
    while (gm_http_server_viewers(srv) != 3 && ms_since(t) < 5000) {
        push(std::string(100000, 'p'));
        for (size_t i = 1; i < streams.size(); ++i) streams[i]->read_n(part(std::string(100000, 'p')).size());
    }
    ASSERT_EQ(gm_http_server_viewers(srv), 3);
    auto next = open_stream("127.0.0.3");
    EXPECT_EQ(gm_http_server_viewers(srv), 4);
}

// Connections that say nothing wait in the accept thread's table and never hold
// a slot, so a viewer is served at once however many of them there are; one address
// holds at most eight, and the surplus is closed at once without an answer.
TEST_F(Server, IdleConnectionsNeitherHoldSlotsNorDelayViewers) {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<Client>(port, "127.0.0.2"));
    auto t = Clock::now();
    auto viewer = open_stream("127.0.0.3");
    EXPECT_LT(ms_since(t), 1000);
    EXPECT_EQ(gm_http_server_viewers(srv), 1);
    // The same address as the idle ones: its newest connection takes the place of
    // its oldest.
    t = Clock::now();
    auto neighbour = open_stream("127.0.0.2");
    EXPECT_LT(ms_since(t), 1000);
    int closed = 0, answered = 0;
    for (auto& c : idle) {
        const int r = c->peek_end(50);
        closed += r == 0 ? 1 : 0;
        answered += r > 0 ? 1 : 0;
    }
    EXPECT_EQ(answered, 0);
    EXPECT_GE(closed, 50 - 8);
    EXPECT_LT(closed, 50) << "the newest stay until their head deadline";
}

// A stranger keeps eight silent connections open from one address, each opened
// again as soon as the server closes it. A viewer elsewhere asks for the stream
// twenty times across several head deadlines and is served each time.
TEST_F(Server, StrangersReconnectingSilentSocketsLeaveTheViewerServed) {
    std::atomic<bool> on{true};
    std::atomic<int> reopened{0};
    std::thread stranger([&] {
        std::vector<gm_socket> socks(8, GM_INVALID_SOCKET);
        while (on) {
            for (auto& sk : socks) {
                if (sk != GM_INVALID_SOCKET && gm_sock_peer_gone(sk)) {
                    gm_sock_close(sk);
                    sk = GM_INVALID_SOCKET;
                    ++reopened;
                }
                if (sk == GM_INVALID_SOCKET) sk = connect_from(port, "127.0.0.2");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (auto sk : socks) gm_sock_close(sk);
    });
    std::atomic<bool> camera{true};
    std::thread pictures([&] {
        while (camera) {
            push("\xff\xd8 picture \xff\xd9");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // The stranger first, as a stranger already there would be.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int served = 0;
    for (int i = 0; i < 20; ++i) {
        Client v(port, "127.0.0.3");
        v.send(get(std::string("/stream?pin=") + kPin));
        gm_sock_set_timeouts(v.s, 3000);
        if (v.read_n(kStreamHead.size()) == kStreamHead) ++served;
        std::this_thread::sleep_for(std::chrono::milliseconds(550));
    }
    on = false;
    stranger.join();
    camera = false;
    pictures.join();
    std::printf("viewer served %d of 20 tries beside 8 reconnecting silent sockets (%d reopened)\n", served,
                reopened.load());
    EXPECT_GE(reopened.load(), 8) << "the stranger's sockets outlived a head deadline";
    EXPECT_GE(served, 19);
}

// A viewer's browser reloads the page and asks for the stream again while its old
// stream is still open and every slot taken: the new stream takes the place of the
// oldest of that address. Nobody else loses a stream, and a snapshot from that
// address is refused rather than ending one.
TEST_F(Server, NewStreamFromAnAddressReplacesItsOldestStream) {
    auto a_old = open_stream("127.0.0.3");
    auto a_newer = open_stream("127.0.0.3");
    auto b1 = open_stream("127.0.0.4");
    auto b2 = open_stream("127.0.0.4");
    auto a_newest = open_stream("127.0.0.3");
    EXPECT_EQ(a_old->peek_end(2000), 0) << "the oldest of that address ended";
    EXPECT_EQ(gm_http_server_viewers(srv), 4);
    {
        Client snap(port, "127.0.0.3");
        snap.send(get(std::string("/snapshot.jpg?pin=") + kPin));
        EXPECT_EQ(snap.read_all(), plain("503 Service Unavailable", "text/plain", "too many viewers\n"));
    }
    {
        Client other(port, "127.0.0.5");
        other.send(get(std::string("/stream?pin=") + kPin));
        EXPECT_EQ(other.read_all(), plain("503 Service Unavailable", "text/plain", "too many viewers\n"));
    }
    push("still here");
    for (auto* c : {a_newer.get(), b1.get(), b2.get(), a_newest.get()})
        EXPECT_EQ(c->read_n(part("still here").size()), part("still here"));
}

TEST_F(Server, ReloadingViewerIsNotRefusedByItsOldStream) {
    std::vector<std::unique_ptr<Client>> streams;
    for (int i = 0; i < 3; ++i) streams.push_back(open_stream("127.0.0.2"));
    streams.push_back(open_stream("127.0.0.3"));
    // No picture comes, so no failed send would ever free the slot of a viewer that left.
    for (int round = 0; round < 3; ++round) {
        streams.back().reset();  // the page reloads: its old stream's connection closes
        auto again = std::make_unique<Client>(port, "127.0.0.4");
        again->send(get(std::string("/stream?pin=") + kPin));
        EXPECT_EQ(again->read_n(kStreamHead.size()), kStreamHead) << "round " << round;
        streams.back() = std::move(again);
    }
    EXPECT_TRUE(wait_viewers(srv, 4));
    // Viewers that are still there keep their slots.
    Client fifth(port, "127.0.0.5");
    fifth.send(get(std::string("/stream?pin=") + kPin));
    EXPECT_EQ(fifth.read_all(), plain("503 Service Unavailable", "text/plain", "too many viewers\n"));
}

TEST_F(Server, StopEndsWaitingStreamsAndPauses) {
    auto s = open_stream();
    Client wrong(port);
    wrong.send(get("/stream?pin=000000"));
    // Long enough for the wrong PIN to reach the server and start its pause of about a second, so
    // the stop has to deal with a paused connection and a stream waiting for a picture together.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t = Clock::now();
    gm_http_server_stop(srv);
    // TearDown stops whatever `srv` holds, so it is cleared to keep the server from being stopped
    // twice. The null stop at the end of this test covers the call TearDown will then make.
    srv = nullptr;
    EXPECT_LT(ms_since(t), 2500);
    EXPECT_EQ(s->peek_end(1000), 0);
    gm_http_server_stop(nullptr);
}

TEST(ServerPort, TakenPreferredPortGivesAnother) {
    int held_port = 0;
    // Hold 47800 ourselves; if another process already holds it, it is taken all the same.
    const gm_socket held = gm_sock_listen(GM_HTTP_PORT);
    gm_http_server* s = gm_http_server_start(nullptr);
    ASSERT_NE(s, nullptr);
    // Despite its name, the variable holds the port the server got, not the one occupied above.
    held_port = gm_http_server_port(s);
    EXPECT_NE(held_port, GM_HTTP_PORT);
    EXPECT_GT(held_port, 0);
    // A null PIN is stored empty: no PIN passes.
    EXPECT_EQ(fetch(held_port, "GET / HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
    gm_http_server_stop(s);
    gm_sock_close(held);
}

TEST(ServerSlow, LockoutAfterFiveWrongPins) {
    gm_http_server* s = gm_http_server_start(kPin);
    ASSERT_NE(s, nullptr);
    const int port = gm_http_server_port(s);
    const std::string wrong = plain("401 Unauthorized", "text/plain", "wrong PIN\n");

    // Four at once (one without any PIN), then the fifth: each answered 401 after the pause.
    std::vector<std::future<std::pair<std::string, long>>> tries;
    for (const char* q : {"/stream", "/stream?pin=000000", "/snapshot.jpg?pin=12345", "/stream?pin=1357901"})
        tries.push_back(std::async(std::launch::async, [port, q] {
            const auto t = Clock::now();
            std::string r = fetch(port, get(q));
            return std::make_pair(r, ms_since(t));
        }));
    for (auto& f : tries) {
        const auto [text, took] = f.get();
        EXPECT_EQ(text, wrong);
        EXPECT_GE(took, 950);
        EXPECT_LT(took, 3000);
    }
    EXPECT_EQ(fetch(port, get("/stream?pin=999999")), wrong);

    const std::string locked = plain("429 Too Many Requests", "text/plain", "too many wrong PINs, wait a minute\n");
    // Every slot taken by viewers elsewhere: the refusal needs none.
    std::vector<std::unique_ptr<Client>> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(std::make_unique<Client>(port, "127.0.0.2"));
        others.back()->send(get(std::string("/stream?pin=") + kPin));
        ASSERT_EQ(others.back()->read_n(kStreamHead.size()), kStreamHead);
    }
    auto t = Clock::now();
    EXPECT_EQ(fetch(port, get(std::string("/stream?pin=") + kPin)), locked);
    EXPECT_LT(ms_since(t), 900) << "answered at once, without the wrong-PIN pause";
    EXPECT_EQ(gm_http_server_viewers(s), 4);
    others.clear();
    // Sends to the viewers that left fail, and their slots free.
    for (auto w = Clock::now(); gm_http_server_viewers(s) != 0 && ms_since(w) < 5000;) {
        gm_http_server_push_jpeg(s, "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(gm_http_server_viewers(s), 0);

    {
        // The clock runs on with the real one, 57 s ahead: the fifth wrong PIN was
        // checked a second or so ago.
        gmtest::FakeClock clock(gm_now_ms() + 57000, gmtest::FakeClock::Pace::real);
        EXPECT_EQ(fetch(port, get(std::string("/snapshot.jpg?pin=") + kPin)), locked);
        clock.advance(4000);
        Client c(port);
        c.send(get(std::string("/stream?pin=") + kPin));
        EXPECT_EQ(c.read_n(kStreamHead.size()), kStreamHead) << "the lock is over after a minute";
    }
    gm_http_server_stop(s);
}

// A connection opened ahead that never sends a byte is closed at the head deadline
// without an answer: a browser that sends its request there just then takes the
// close for a stale connection and asks again, where an answer would be taken for
// the reply to its request.
TEST(ServerSlow, SilentClientIsClosedWithoutAnAnswerAfterFiveSeconds) {
    gm_http_server* s = gm_http_server_start(kPin);
    ASSERT_NE(s, nullptr);
    Client c(gm_http_server_port(s));
    const auto t = Clock::now();
    EXPECT_EQ(c.read_all(), "");
    EXPECT_EQ(c.ended, 0) << "a clean close";
    const long took = ms_since(t);
    EXPECT_GE(took, 4900);
    EXPECT_LT(took, 7000);
    gm_http_server_stop(s);
}

TEST(ServerSlow, TricklingClientIsCutAtTheHeadDeadline) {
    gm_http_server* s = gm_http_server_start(kPin);
    ASSERT_NE(s, nullptr);
    Client c(gm_http_server_port(s));
    const auto t = Clock::now();
    // One byte every two seconds, the third just before the deadline: each wait
    // for more may only have what is left of the five seconds.
    std::thread trickle([&] {
        const std::string req = get("/");
        for (size_t i = 0; i < req.size(); ++i) {
            // Bytes go out at 0.9, 2.9, 4.9 and 6.9 s. If each byte started a fresh five-second
            // wait, the answer would come near 10 s or later, far beyond the limit checked below.
            std::this_thread::sleep_until(t + std::chrono::milliseconds(900 + 2000 * static_cast<long>(i)));
            if (!c.send(req.substr(i, 1))) return;
            // Ends the thread once the server has closed, so the join returns without the whole
            // request having been sent. The elapsed time is taken before that join and does not
            // include the thread's last sleep.
            if (gm_sock_peer_gone(c.s)) return;
        }
    });
    EXPECT_EQ(c.read_all(), plain("400 Bad Request", "text/plain", "bad request\n"));
    const long took = ms_since(t);
    trickle.join();
    EXPECT_GE(took, 4900);
    EXPECT_LT(took, 6200) << "the byte at 4.9 s must not buy another wait";
    gm_http_server_stop(s);
}

TEST(ServerSlow, ViewerThatStopsReadingLosesItsSlot) {
    gm_http_server* s = gm_http_server_start(kPin);
    ASSERT_NE(s, nullptr);
    // Small receive buffer, and the viewer never reads after the head.
    const gm_socket v = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    // Set before connecting, since the receive buffer shapes the window agreed on when the
    // connection is made. That is why this test builds its socket by hand instead of using Client.
    setsockopt(v, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(gm_http_server_port(s)));
    ASSERT_EQ(connect(v, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = get(std::string("/stream?pin=") + kPin);
    ASSERT_EQ(gm_sock_send_all(v, req.data(), req.size()), 0);
    ASSERT_TRUE(wait_viewers(s, 1));

    // One MiB is far more than the small receive buffer, so with a peer that does not read,
    // sending soon stalls.
    const std::string jpeg(1 << 20, '\x33');
    const auto t = Clock::now();
    // The 30 s limit turns a slot that is never given up into a failed check instead of an endless
    // loop.
    while (gm_http_server_viewers(s) == 1 && ms_since(t) < 30000) {
        gm_http_server_push_jpeg(s, jpeg.data(), jpeg.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const long took = ms_since(t);
    EXPECT_EQ(gm_http_server_viewers(s), 0);
    EXPECT_GE(took, 4500);
    EXPECT_LT(took, 8000) << "one deadline for the part, not one per partial send";
    gm_sock_close(v);
    gm_http_server_stop(s);
}

TEST(ServerSlow, PinChangeLiftsALock) {
    gm_http_server* s = gm_http_server_start(kPin);
    ASSERT_NE(s, nullptr);
    const int port = gm_http_server_port(s);
    std::vector<std::future<std::string>> tries;
    for (int i = 0; i < 4; ++i)
        tries.push_back(std::async(std::launch::async, [port] { return fetch(port, get("/stream?pin=000000")); }));
    for (auto& f : tries) f.get();
    fetch(port, get("/stream?pin=000000"));
    const std::string locked = plain("429 Too Many Requests", "text/plain", "too many wrong PINs, wait a minute\n");
    ASSERT_EQ(fetch(port, get(std::string("/stream?pin=") + kPin)), locked);

    gm_http_server_set_pin(s, "246801");
    Client c(port);
    c.send(get("/stream?pin=246801"));
    EXPECT_EQ(c.read_n(kStreamHead.size()), kStreamHead) << "the lock belonged to the old PIN";
    gm_http_server_stop(s);
}

// Guessers taking turns from 33 addresses use up the global window of wrong PINs;
// a viewer that gave the right PIN before is served all the same, one that never
// did is refused. The guessers' pauses run side by side, none holding a slot.
TEST(ServerSlow, RotatingGuessersDoNotKeepAProvenViewerOut) {
    gm_http_server* s = gm_http_server_start(kPin);
    ASSERT_NE(s, nullptr);
    const int port = gm_http_server_port(s);
    {
        Client v(port, "127.0.0.3");
        v.send(get(std::string("/snapshot.jpg?pin=") + kPin));
        ASSERT_TRUE(wait_viewers(s, 1));
        gm_http_server_push_jpeg(s, "p", 1);
        EXPECT_EQ(v.read_all().substr(0, 15), "HTTP/1.1 200 OK");
    }
    const std::string wrong = plain("401 Unauthorized", "text/plain", "wrong PIN\n");
    const std::string locked = plain("429 Too Many Requests", "text/plain", "too many wrong PINs, wait a minute\n");
    const auto t = Clock::now();
    std::vector<std::future<std::string>> guesses;
    for (int i = 0; i < 33; ++i)
        guesses.push_back(std::async(std::launch::async, [port, i] {
            const std::string from = "127.0.1." + std::to_string(10 + i);
            Client c(port, from.c_str());
            c.send(get("/stream?pin=" + std::to_string(100000 + i)));
            return c.read_all();
        }));
    int wrongs = 0, locks = 0;
    for (auto& g : guesses) {
        const std::string r = g.get();
        wrongs += r == wrong ? 1 : 0;
        locks += r == locked ? 1 : 0;
    }
    EXPECT_LT(ms_since(t), 3000) << "the pauses ran side by side";
    EXPECT_EQ(wrongs, 30);
    EXPECT_EQ(locks, 3);

    EXPECT_EQ(fetch(port, get(std::string("/stream?pin=") + kPin)), locked) << "never proven here";
    Client v(port, "127.0.0.3");
    v.send(get(std::string("/stream?pin=") + kPin));
    EXPECT_EQ(v.read_n(kStreamHead.size()), kStreamHead);
    gm_http_server_stop(s);
}

// Output of a shell command, "" when it cannot run.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // The exit status is dropped; callers judge a command by its output alone.
    pclose(f);
    return out;
}

// Clients nobody here wrote: curl for the ordinary requests and the refusal,
// Python's sockets for a request no HTTP library would send.
TEST_F(Server, ForeignClients) {
    if (run("command -v curl >/dev/null && command -v python3 >/dev/null && echo yes") != "yes\n")
        GTEST_SKIP() << "curl or python3 is not installed";
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string page(reinterpret_cast<const char*>(gm_pin_page), gm_pin_page_len);
    EXPECT_EQ(run("curl -s --max-time 10 " + base + "/"), page);
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' --max-time 10 '" + base + "/snapshot.jpg?pin=000000'"),
              "401");
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + base + "/stream/"), "404");

    push("before");
    auto pic = std::async(std::launch::async,
                          [&] { return run("curl -s --max-time 10 '" + base + "/snapshot.jpg?pin=" + kPin + "'"); });
    ASSERT_TRUE(wait_viewers(srv, 1, 8000));
    push("\xff\xd8picture\xff\xd9");
    EXPECT_EQ(pic.get(), "\xff\xd8picture\xff\xd9");

    std::vector<std::unique_ptr<Client>> streams;
    for (int i = 0; i < 4; ++i) streams.push_back(open_stream("127.0.0.2"));
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<Client>(port, "127.0.0.2"));
    const std::string refused =
        run("curl -s -w '|%{http_code}|%{time_total}' --max-time 10 '" + base + "/stream?pin=" + kPin + "'");
    EXPECT_EQ(refused.substr(0, 22), "too many viewers\n|503|") << refused;
    const double took = std::atof(refused.substr(refused.rfind('|') + 1).c_str());
    EXPECT_LT(took, 1.5) << "refused at once, silent peers queued or not";
    streams.clear();
    silent.clear();

    const std::string py =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
        "s.sendall(b'GET\\x00XYZ / HTTP/1.1\\r\\n\\r\\n')\n"
        "d=b''\n"
        "while True:\n"
        "  c=s.recv(4096)\n"
        "  if not c: break\n"
        "  d+=c\n"
        "print(d.split(b'\\r\\n')[0].decode())\n";
    EXPECT_EQ(run("python3 -c \"" + py + "\" " + std::to_string(port)), "HTTP/1.1 405 Method Not Allowed\n");
}

// User and system time of the whole process, all threads together. The server runs inside the test
// process, so a spinning accept loop shows up here.
double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const long us = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    return static_cast<double>(us) / 1000.0;
}

TEST(ServerSlow, AcceptBacksOffWhileOutOfDescriptors) {
    gm_http_server* s = gm_http_server_start(kPin);
    ASSERT_NE(s, nullptr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(gm_http_server_port(s)));
    // Created before the limit is lowered, because afterwards this process could not open a socket
    // either.
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);

    // Every descriptor below the lowest free one is in use, so a limit there makes
    // the next one fail: the server cannot take the connection that is pending.
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // The limit is one above the highest number allowed. If 9 is the lowest free descriptor, a
    // limit of 9 permits 0 to 8, and those are all taken.
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Needs no new descriptor, and the kernel completes the handshake for the listening socket by
    // itself. The connection therefore succeeds and stays pending although the server cannot
    // accept it.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const double before = cpu_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // A loop retrying without pause would burn close to the full 1500 ms of one core; 300 ms
    // leaves room for the process's other work.
    const double used = cpu_ms() - before;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_LT(used, 300.0) << "the accept loop spun on the failing accept";

    // With descriptors back, the waiting connection is served.
    const std::string req = get("/");
    ASSERT_EQ(gm_sock_send_all(c, req.data(), req.size()), 0);
    gm_sock_set_timeouts(c, 3000);
    char buf[16] = {};
    // Fifteen bytes go into a zeroed buffer of sixteen, so the text is terminated for the string
    // comparison.
    EXPECT_EQ(gm_sock_recv(c, buf, 15), 15);
    EXPECT_STREQ(buf, "HTTP/1.1 200 OK");
    close(c);
    gm_http_server_stop(s);
}

TEST(ServerSlow, SnapshotWithoutPictureIs503AfterThreeSeconds) {
    gm_http_server* s = gm_http_server_start(kPin);
    ASSERT_NE(s, nullptr);
    // Held before the request, so it must not be used as the answer: the snapshot waits for a
    // newer picture and ends with 503 when none comes.
    gm_http_server_push_jpeg(s, "held", 4);
    Client c(gm_http_server_port(s));
    c.send(get(std::string("/snapshot.jpg?pin=") + kPin));
    const auto t = Clock::now();
    ASSERT_TRUE(wait_viewers(s, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // Two seconds in, the request must still hold its slot. This tells a real wait from an early
    // refusal that would also end in a 503.
    EXPECT_EQ(gm_http_server_viewers(s), 1) << "still waiting";
    EXPECT_EQ(c.read_all(), plain("503 Service Unavailable", "text/plain", "no picture yet\n"));
    const long took = ms_since(t);
    EXPECT_GE(took, 2900);
    EXPECT_LT(took, 5000);
    EXPECT_TRUE(wait_viewers(s, 0));
    gm_http_server_stop(s);
}

}  // namespace

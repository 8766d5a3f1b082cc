#include "lan/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/clock.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Asks the kernel for the bound address, so it also works for a socket that was bound to port 0
// and got its number from the system.
int port_of(gm_socket s) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A port nobody listens on right now.
int free_port() {
    // Listening on port 0 makes the kernel pick a port, and closing the socket gives it back.
    // Nothing reserves the number afterwards, so callers use it at once.
    int p = 0;
    const gm_socket s = gm_sock_listen_any(0, &p);
    gm_sock_close(s);
    return p;
}

struct Pair {
    gm_socket listener = GM_INVALID_SOCKET, client = GM_INVALID_SOCKET, server = GM_INVALID_SOCKET;
    uint32_t peer = 0;
    Pair() {
        int port = 0;
        listener = gm_sock_listen_any(0, &port);
        // Connecting before accepting works on one thread because the kernel completes the
        // handshake and queues the connection on the listener. The results are not checked here;
        // tests that depend on the pair assert on p.server.
        client = gm_sock_connect("127.0.0.1", static_cast<unsigned>(port), 2000);
        server = gm_sock_accept(listener, &peer);
    }
    ~Pair() {
        gm_sock_close(client);
        gm_sock_close(server);
        gm_sock_close(listener);
    }
};

TEST(Net, ListenAnyFallsBackWhenThePortIsHeld) {
    int held_port = 0;
    const gm_socket held = gm_sock_listen_any(0, &held_port);
    ASSERT_NE(held, GM_INVALID_SOCKET);
    ASSERT_GT(held_port, 0);
    EXPECT_EQ(gm_sock_listen(held_port), GM_INVALID_SOCKET) << "a live listener keeps its port";

    int port = -1;
    const gm_socket s = gm_sock_listen_any(held_port, &port);
    ASSERT_NE(s, GM_INVALID_SOCKET);
    EXPECT_NE(port, held_port);
    EXPECT_EQ(port, port_of(s));
    gm_sock_close(s);
    gm_sock_close(held);

    const int want = free_port();
    // Reset so that the comparison below can only pass if the call wrote the port itself.
    port = -1;
    const gm_socket t = gm_sock_listen_any(want, &port);
    ASSERT_NE(t, GM_INVALID_SOCKET);
    EXPECT_EQ(port, want);
    gm_sock_close(t);
}

TEST(Net, AcceptGivesThePeerAddressInMemoryOrder) {
    int port = 0;
    const gm_socket l = gm_sock_listen_any(0, &port);
    const gm_socket c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.1.2.3", &from.sin_addr);
    ASSERT_EQ(bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    uint32_t peer = 0;
    const gm_socket a = gm_sock_accept(l, &peer);
    ASSERT_NE(a, GM_INVALID_SOCKET);
    // Looking at the bytes as they lie in memory, not at the integer's value, keeps the check the
    // same on little-endian and big-endian machines.
    uint8_t bytes[4];
    std::memcpy(bytes, &peer, 4);
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes[2], 2);
    EXPECT_EQ(bytes[3], 3);
    close(c);
    gm_sock_close(a);
    gm_sock_close(l);
}

TEST(Net, ConnectFailures) {
    auto t = Clock::now();
    EXPECT_EQ(gm_sock_connect("127.0.0.1", static_cast<unsigned>(free_port()), 3000), GM_INVALID_SOCKET);
    EXPECT_LT(ms_since(t), 1500) << "a refused port fails well before the time-out";

    t = Clock::now();
    // The .invalid top-level domain is reserved and never resolves, so this covers the failing
    // name lookup.
    EXPECT_EQ(gm_sock_connect("no-such-host.invalid", 80, 3000), GM_INVALID_SOCKET);
    EXPECT_EQ(gm_sock_connect(nullptr, 80, 100), GM_INVALID_SOCKET);

    // A listener whose queue is full drops new SYNs, so nothing answers.
    const gm_socket l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // The port in a is still zero, so the kernel chooses one and port_of reads it back.
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 0), 0);
    const unsigned port = static_cast<unsigned>(port_of(l));
    std::vector<gm_socket> fill;
    // How many connections a backlog of 0 still admits is up to the kernel, so the loop connects
    // until one attempt gets no answer within 300 ms.
    for (int i = 0; i < 4; ++i) {
        const gm_socket c = gm_sock_connect("127.0.0.1", port, 300);
        if (c == GM_INVALID_SOCKET) break;
        fill.push_back(c);
    }
    // At least one connection must have succeeded; otherwise the late failure would say nothing
    // about a full queue.
    ASSERT_FALSE(fill.empty());
    t = Clock::now();
    const gm_socket late = gm_sock_connect("127.0.0.1", port, 400);
    const long took = ms_since(t);
    EXPECT_EQ(late, GM_INVALID_SOCKET);
    // The limit is 400 ms. The lower bound shows that the call really waited, with 50 ms of slack,
    // and the upper one that it did not sit through the kernel's own, much longer connect
    // time-out.
    EXPECT_GE(took, 350);
    EXPECT_LT(took, 2000);
    for (gm_socket c : fill) gm_sock_close(c);
    close(l);
}

TEST(Net, SendAllAndRecv) {
    Pair p;
    ASSERT_NE(p.server, GM_INVALID_SOCKET);
    uint8_t peer[4];
    std::memcpy(peer, &p.peer, 4);
    EXPECT_EQ(peer[0], 127);
    EXPECT_EQ(gm_sock_send_all(p.client, nullptr, 0), 0);

    std::vector<uint8_t> big(3 * 1048576 + 17);
    // 131 is odd, so the pattern passes through all 256 byte values before it repeats: 7, 138, 13
    // and so on. Misplaced data is therefore very likely to differ.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131u + 7u);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        // The buffer could hold the whole message of 3 MiB and 17 bytes, yet a single receive must
        // still stay within GM_SOCK_IO_MAX.
        std::vector<uint8_t> buf(4 * 1048576);
        for (;;) {
            const int n = gm_sock_recv(p.server, buf.data(), buf.size());
            if (n <= 0) break;
            EXPECT_LE(n, GM_SOCK_IO_MAX);
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    });
    EXPECT_EQ(gm_sock_send_all(p.client, big.data(), big.size()), 0);
    // Ends only the sending direction. The reader's loop stops when it sees end of stream, so
    // without this the join below would wait forever.
    shutdown(p.client, SHUT_WR);
    reader.join();
    EXPECT_EQ(got, big);
    char c;
    EXPECT_EQ(gm_sock_recv(p.server, &c, 1), 0) << "peer closed";
}

// Pieces arrive as one stream in their order, also when the kernel takes each call
// only in part (a small send buffer and a reader that takes little at a time), and
// empty pieces are skipped.
TEST(Net, SendPiecesKeepsOrderAcrossPartialSends) {
    Pair p;
    ASSERT_NE(p.server, GM_INVALID_SOCKET);
    int small = 4096;
    setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<uint8_t> big(2 * 1048576 + 333);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 17u + 3u);
    const std::string head = "head:", tail = "\r\n";
    std::vector<uint8_t> want(head.begin(), head.end());
    want.insert(want.end(), big.begin(), big.end());
    want.insert(want.end(), tail.begin(), tail.end());
    std::vector<uint8_t> got;
    std::thread reader([&] {
        std::vector<uint8_t> buf(1000);
        for (;;) {
            const int n = gm_sock_recv(p.server, buf.data(), buf.size());
            if (n <= 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    });
    const gm_sock_piece pieces[] = {
        {head.data(), head.size()}, {nullptr, 0}, {big.data(), big.size()}, {tail.data(), tail.size()}};
    EXPECT_EQ(gm_sock_send_pieces_until(p.client, pieces, 4, gm_now_ms() + 20000), 0);
    EXPECT_EQ(gm_sock_send_pieces_until(p.client, pieces, 0, gm_now_ms()), 0) << "nothing to send";
    shutdown(p.client, SHUT_WR);
    reader.join();
    EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
}

// A peer that reads nothing fails the send at its deadline, not later.
TEST(Net, SendPiecesGivesUpAtTheDeadline) {
    Pair p;
    ASSERT_NE(p.server, GM_INVALID_SOCKET);
    // 16 MiB has to be more than both sockets' buffers take in; otherwise the send could finish
    // without a reader and the deadline would never matter.
    std::vector<uint8_t> big(16 * 1048576);
    const gm_sock_piece pieces[] = {{"x", 1}, {big.data(), big.size()}};
    const auto t = Clock::now();
    EXPECT_EQ(gm_sock_send_pieces_until(p.client, pieces, 2, gm_now_ms() + 300), -1);
    EXPECT_GE(ms_since(t), 250);
    EXPECT_LT(ms_since(t), 5000);
    // The array holds one piece while the count says nine, so the call has to refuse on the count
    // before it reads the pieces.
    const gm_sock_piece none[] = {{"x", 1}};
    EXPECT_EQ(gm_sock_send_pieces_until(p.client, none, 9, gm_now_ms() + 300), -1) << "more pieces than it takes";
}

TEST(Net, SendToAClosedPeerFailsWithoutSignal) {
    Pair p;
    gm_sock_close(p.server);
    // Keeps the destructor of Pair from closing the same descriptor a second time.
    p.server = GM_INVALID_SOCKET;
    std::vector<uint8_t> data(65536, 1);
    int r = 0;
    // The first sends may succeed, because the kernel accepts data before the peer's reset
    // arrives. The loop goes on until an error shows; a SIGPIPE would end the whole test program
    // instead.
    for (int i = 0; i < 50 && r == 0; ++i) r = gm_sock_send_all(p.client, data.data(), data.size());
    EXPECT_EQ(r, -1);
}

TEST(Net, ReceiveTimeout) {
    Pair p;
    gm_sock_set_timeouts(p.server, 300);
    char c;
    const auto t = Clock::now();
    // A time-out gives -1, which sets it apart from the 0 of a closed peer.
    EXPECT_EQ(gm_sock_recv(p.server, &c, 1), -1);
    EXPECT_GE(ms_since(t), 250);
}

TEST(Net, WaitReadableOnAListener) {
    int port = 0;
    const gm_socket l = gm_sock_listen_any(0, &port);
    const auto t = Clock::now();
    EXPECT_EQ(gm_sock_wait_readable(l, 200), 0);
    EXPECT_GE(ms_since(t), 150);
    // The connect completes without an accept, and the waiting connection is what makes the
    // listener readable.
    const gm_socket c = gm_sock_connect("127.0.0.1", static_cast<unsigned>(port), 1000);
    EXPECT_EQ(gm_sock_wait_readable(l, 2000), 1);
    gm_sock_close(c);
    gm_sock_close(l);
}

TEST(Net, ShutdownWakesABlockedReceive) {
    Pair p;
    // A one-byte receive cannot return 99, so the check for a result of at most 0 fails if the
    // thread never stored one.
    std::atomic<int> result{99};
    std::thread t([&] {
        char c;
        result = gm_sock_recv(p.server, &c, 1);
    });
    // Gives the thread time to block in the receive. If it is slower than that, the test still
    // passes but no longer covers the wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    // Shutdown leaves the descriptor open while the other thread is using it; Pair closes it after
    // the join.
    gm_sock_shutdown(p.server);
    t.join();
    EXPECT_LT(ms_since(start), 1500);
    EXPECT_LE(result.load(), 0);
    gm_sock_shutdown(GM_INVALID_SOCKET);
    gm_sock_close(GM_INVALID_SOCKET);
}

TEST(Net, ThreadStartRunsTheFunctionWithItsArgument) {
    struct Arg {
        std::atomic<int> seen{0};
    } arg;
    gm_thread t{};
    // Success is 1 here, unlike the send calls, where it is 0. The argument lives on this stack
    // frame, so the thread must be joined before the test returns.
    ASSERT_EQ(gm_thread_create(
                  &t, [](void* a) { static_cast<Arg*>(a)->seen = 42; }, &arg),
              1);
    gm_thread_join(&t);
    EXPECT_EQ(arg.seen.load(), 42);
    EXPECT_EQ(t.started, 0);
    gm_thread_join(&t);  // a second join does nothing
}

}  // namespace

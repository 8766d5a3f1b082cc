// The WebSocket client against a libsoup echo server on 127.0.0.1, plain and over TLS
// with certificate authorities made for the test.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "inet/net_config.h"
#include "support/waitable.h"

namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Two CAs and a server certificate for "localhost" signed by the first.
struct TestPki {
    std::string dir;
    std::string ca_pem, other_ca_pem, cert, key;
    bool ok = false;

    TestPki() {
        char tmpl[] = "/tmp/gm-wss-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        std::string d = dir;
        std::string script = "cd " + d +
                             " && "
                             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                             "-subj /CN=gm-test-ca -keyout ca.key -out ca.pem && "
                             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                             "-subj /CN=gm-other-ca -keyout other.key -out other.pem && "
                             "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
                             "-keyout srv.key -out srv.csr && "
                             "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
                             "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                             "-extfile ext.cnf -out srv.pem";
        ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
        ca_pem = slurp(d + "/ca.pem");
        other_ca_pem = slurp(d + "/other.pem");
        cert = d + "/srv.pem";
        key = d + "/srv.key";
    }
    ~TestPki() {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
};

// Echoes every message back; a socket on path "/bye" is closed by the server at once.
class EchoServer {
public:
    explicit EchoServer(const TestPki* tls) {
        std::mutex m;
        std::condition_variable cv;
        bool ready = false;
        thread_ = std::thread([&, tls] {
            ctx_ = g_main_context_new();
            g_main_context_push_thread_default(ctx_);
            loop_ = g_main_loop_new(ctx_, FALSE);
            server_ = soup_server_new(nullptr, nullptr);
            unsigned options = SOUP_SERVER_LISTEN_IPV4_ONLY;
            if (tls) {
                GTlsCertificate* cert = g_tls_certificate_new_from_files(tls->cert.c_str(), tls->key.c_str(), nullptr);
                if (cert) {
                    soup_server_set_tls_certificate(server_, cert);
                    g_object_unref(cert);
                }
                options |= SOUP_SERVER_LISTEN_HTTPS;
            }
            soup_server_add_websocket_handler(server_, nullptr, nullptr, nullptr, on_socket, this, nullptr);
            if (soup_server_listen_local(server_, 0, SoupServerListenOptions(options), nullptr)) {
                GSList* uris = soup_server_get_uris(server_);
                if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
                g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            }
            {
                std::lock_guard lk(m);
                ready = true;
                cv.notify_all();  // under the lock: the constructor's cv goes when it wakes
            }
            g_main_loop_run(loop_);
            for (auto* c : conns_) {
                auto* ws = SOUP_WEBSOCKET_CONNECTION(c);
                if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN)
                    soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
                g_object_unref(c);
            }
            soup_server_disconnect(server_);
            g_object_unref(server_);
            // Let libsoup finish its pending closes and timers before the context goes.
            for (int i = 0; i < 100; ++i) {
                while (g_main_context_iteration(ctx_, FALSE)) {
                }
                g_usleep(2000);
            }
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(ctx_);
            g_main_context_unref(ctx_);
        });
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return ready; });
    }
    ~EchoServer() {
        g_main_context_invoke(
            ctx_,
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    static void on_socket(SoupServer*, SoupServerMessage*, const char* path, SoupWebsocketConnection* conn,
                          gpointer self) {
        auto* s = static_cast<EchoServer*>(self);
        s->conns_.push_back(G_OBJECT(g_object_ref(conn)));
        if (std::string(path) == "/bye") {
            soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
            return;
        }
        if (std::string(path) == "/last-words") {  // a refusal and the end right after it
            for (int i = 0; i < 20; ++i) soup_websocket_connection_send_text(conn, std::to_string(i).c_str());
            soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            return;
        }
        g_signal_connect(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection* c, gint type, GBytes* msg, gpointer) {
                             soup_websocket_connection_send_message(c, SoupWebsocketDataType(type), msg);
                         }),
                         nullptr);
    }

    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    SoupServer* server_ = nullptr;
    std::vector<GObject*> conns_;  // server thread only
    int port_ = 0;
};

struct Events : gmtest::Waitable {
    int opens = 0, closes = 0, errors = 0;
    std::vector<rtc::message_variant> got;

    void hook(rtc::WebSocket& ws) {
        auto bump = [this](auto f) { with(f); };
        ws.onOpen([this, bump] { bump([this] { ++opens; }); });
        ws.onClosed([this, bump] { bump([this] { ++closes; }); });
        ws.onError([this, bump](std::string) { bump([this] { ++errors; }); });
        ws.onMessage([this, bump](rtc::message_variant v) { bump([this, &v] { got.push_back(std::move(v)); }); });
    }
};

// Opens a socket and waits for its end or its opening.
void run(rtc::WebSocket& ws, Events& ev, const std::string& url) {
    ev.hook(ws);
    EXPECT_TRUE(ws.open(url)) << url;
    ev.wait([&] { return ev.opens > 0 || ev.closes > 0; }, 10000ms);
}

}  // namespace

TEST(WebSocket, PlainEchoAndOneCloseReport) {
    EchoServer server(nullptr);
    ASSERT_GT(server.port(), 0);
    std::string url =
        gm_inet_ws_url("http://127.0.0.1:" + std::to_string(server.port()) + "/") + "/v1/view?id=123456789";
    Events ev;
    {
        rtc::WebSocket ws(gm_inet_ws_config(url));
        run(ws, ev, url);
        ASSERT_EQ(ev.opens, 1);
        EXPECT_TRUE(ws.isOpen());
        EXPECT_TRUE(ws.send(std::string("{\"t\":\"ping\"}")));
        EXPECT_TRUE(ws.send(rtc::binary{std::byte(1), std::byte(2)}));
        ASSERT_TRUE(ev.wait([&] { return ev.got.size() == 2; }));
        EXPECT_EQ(std::get<std::string>(ev.got[0]), "{\"t\":\"ping\"}");
        EXPECT_EQ(std::get<rtc::binary>(ev.got[1]), (rtc::binary{std::byte(1), std::byte(2)}));
        ws.close();
        ws.close();
        ASSERT_TRUE(ev.wait([&] { return ev.closes > 0; }));
        EXPECT_FALSE(ws.isOpen());
        EXPECT_FALSE(ws.send(std::string("late")));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ev.closes, 1);
    EXPECT_EQ(ev.errors, 0);
}

TEST(WebSocket, ServerCloseIsReportedOnce) {
    EchoServer server(nullptr);
    Events ev;
    auto ws = std::make_shared<rtc::WebSocket>();
    run(*ws, ev, "ws://127.0.0.1:" + std::to_string(server.port()) + "/bye");
    ASSERT_TRUE(ev.wait([&] { return ev.closes > 0; }));
    ws->close();
    ws.reset();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ev.closes, 1);
}

// Messages that came before the server's close all arrive, and before the close, even
// when the owner's handler is slow and the end is known before they are handed on.
TEST(WebSocket, MessagesBeforeTheServersCloseAreAllDelivered) {
    EchoServer server(nullptr);
    Events ev;
    std::vector<std::string> order;
    rtc::WebSocket ws;
    ws.onMessage([&](rtc::message_variant v) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lk(ev.m);
        order.push_back(std::get<std::string>(v));
    });
    ws.onClosed([&] {
        std::lock_guard lk(ev.m);
        order.push_back("closed");
        ++ev.closes;
        ev.cv.notify_all();
    });
    ws.open("ws://127.0.0.1:" + std::to_string(server.port()) + "/last-words");
    ASSERT_TRUE(ev.wait([&] { return ev.closes > 0; }, 10000ms));
    std::lock_guard lk(ev.m);
    ASSERT_EQ(order.size(), 21u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], std::to_string(i));
    EXPECT_EQ(order.back(), "closed");
}

TEST(WebSocket, SecureTrustsOnlyTheGivenRoots) {
    TestPki pki;
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    EchoServer server(&pki);
    ASSERT_GT(server.port(), 0);
    std::string port = std::to_string(server.port());
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> roots;  // unset: the built-in bundle
        bool opens;
    } cases[] = {
        {"test CA", "wss://localhost:" + port + "/v1/share?id=123456789", pki.ca_pem, true},
        {"other CA", "wss://localhost:" + port + "/", pki.other_ca_pem, false},
        {"wrong host name", "wss://127.0.0.1:" + port + "/", pki.ca_pem, false},
        {"built-in bundle", "wss://localhost:" + port + "/", std::nullopt, false},
    };
    for (auto& c : cases) {
        auto config = gm_inet_ws_config(c.url);
        if (c.roots) config.caCertificatePemFile = *c.roots;
        Events ev;
        rtc::WebSocket ws(config);
        run(ws, ev, c.url);
        EXPECT_EQ(ev.opens, c.opens ? 1 : 0) << c.name;
        if (c.opens) {
            ws.send(std::string("secure"));
            ASSERT_TRUE(ev.wait([&] { return ev.got.size() == 1; })) << c.name;
            EXPECT_EQ(std::get<std::string>(ev.got[0]), "secure");
        } else {
            EXPECT_EQ(ev.closes, 1) << c.name;
            EXPECT_EQ(ev.errors, 1) << c.name;
        }
    }
}

TEST(WebSocket, UnreachableOrSilentServerFailsInTime) {
    // A listening socket that never accepts: TCP connects, the handshake never comes.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    int silent_port = ntohs(addr.sin_port);
    // A port nobody listens on: the one just used by a closed socket.
    int gone = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a2{};
    a2.sin_family = AF_INET;
    a2.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(gone, reinterpret_cast<sockaddr*>(&a2), sizeof a2);
    len = sizeof a2;
    getsockname(gone, reinterpret_cast<sockaddr*>(&a2), &len);
    int gone_port = ntohs(a2.sin_port);
    close(gone);

    for (int port : {gone_port, silent_port}) {
        std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/v1/view?id=123456789";
        Events ev;
        rtc::WebSocket ws(gm_inet_ws_config(url));
        auto start = std::chrono::steady_clock::now();
        ev.hook(ws);
        ws.open(url);
        ASSERT_TRUE(ev.wait([&] { return ev.closes > 0; }, 9500ms)) << port;
        EXPECT_LE(std::chrono::steady_clock::now() - start, 8500ms);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(ev.opens, 0);
        EXPECT_EQ(ev.closes, 1);
        EXPECT_EQ(ev.errors, 1);
    }
    close(silent);
}

TEST(WebSocket, BadUrlsAreRefusedAtOnce) {
    for (const char* url : {"", "garbage", "http://127.0.0.1/", "ws://", "wss:///path"}) {
        rtc::WebSocket ws;
        EXPECT_FALSE(ws.open(url)) << url;
    }
    {
        rtc::WebSocket ws;
        EXPECT_TRUE(ws.open("ws://127.0.0.1:9/"));
        EXPECT_FALSE(ws.open("ws://127.0.0.1:9/")) << "a socket opens once";
    }
    rtc::WebSocket ws;
    EXPECT_FALSE(ws.isOpen());
    EXPECT_FALSE(ws.send(std::string("x")));
    ws.close();  // never opened: nothing to report, nothing breaks
}

// The owner drops its only reference from inside the socket's own message callback.
TEST(WebSocket, LastReferenceDroppedInsideItsOwnCallback) {
    EchoServer server(nullptr);
    Events ev;
    std::mutex m;
    auto ws = std::make_shared<rtc::WebSocket>();
    std::shared_ptr<rtc::WebSocket>* slot = &ws;
    ev.hook(*ws);
    ws->onMessage([&, slot](rtc::message_variant) {
        std::shared_ptr<rtc::WebSocket> last;
        {
            std::lock_guard lk(m);
            last.swap(*slot);
        }
        last.reset();
        std::lock_guard lk(ev.m);
        ev.got.emplace_back(std::string("dropped"));
        ev.cv.notify_all();
    });
    ws->open("ws://127.0.0.1:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(ev.wait([&] { return ev.opens == 1; }));
    {
        std::lock_guard lk(m);
        ws->send(std::string("echo me"));
    }
    EXPECT_TRUE(ev.wait([&] { return ev.got.size() == 1; }));
    std::lock_guard lk(m);
    EXPECT_EQ(ws, nullptr);
}

// The owner closes just as the server's own close arrives; whichever comes first, the
// socket ends closed, reported once. The server closes at once, and each round the
// owner's close comes a little later, sweeping across that moment.
TEST(WebSocket, CloseRacingTheServersCloseEndsClosed) {
    EchoServer server(nullptr);
    std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/bye";
    int stuck = 0, reports = 0;
    const int rounds = 150;
    for (int round = 0; round < rounds; ++round) {
        Events ev;
        rtc::WebSocket ws;
        ev.hook(ws);
        ws.open(url);
        ASSERT_TRUE(ev.wait([&] { return ev.opens > 0 || ev.closes > 0; }, 10000ms)) << round;
        auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 4);
        while (std::chrono::steady_clock::now() < spin_until) {
        }
        ws.close();
        ASSERT_TRUE(ev.wait([&] { return ev.closes > 0; }, 10000ms)) << round;
        // The report comes after the state is set; a lost transition stays lost.
        if (!ws.isClosed()) ++stuck;
        reports += ev.closes;
    }
    EXPECT_EQ(stuck, 0);
    EXPECT_EQ(reports, rounds);
}

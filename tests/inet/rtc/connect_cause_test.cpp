// The line on stderr that names why a connection to the signalling service failed: one
// per change of cause, against the real service with TLS certificates made here.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "inet/net_config.h"
#include "support/private_net.h"
#include "tools/service_harness.h"

namespace {

// The unresolvable name must not reach the machine's DNS server.
const bool g_private = gm_test_private_net();

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A self-signed certificate for "localhost".
struct SelfSigned {
    std::string dir, pem, cert, key;
    bool ok = false;
    SelfSigned() {
        char tmpl[] = "/tmp/gm-cause-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
            key + " -out " + cert + " >/dev/null 2>&1";
        ok = std::system(cmd.c_str()) == 0;
        pem = slurp(cert);
    }
    ~SelfSigned() {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
};

// Everything written to fd 2 while it lives.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_ = nullptr;
    int saved_ = -1;
};

// Opens one socket and waits for its opening or its end; true when it opened.
bool attempt(const std::string& url, std::optional<std::string> roots = std::nullopt) {
    auto config = gm_inet_ws_config(url);
    if (roots) config.caCertificatePemFile = *roots;
    std::mutex m;
    std::condition_variable cv;
    int opened = 0, closed = 0;
    rtc::WebSocket ws(config);
    ws.onOpen([&] {
        std::lock_guard lk(m);
        ++opened;
        cv.notify_all();
    });
    ws.onClosed([&] {
        std::lock_guard lk(m);
        ++closed;
        cv.notify_all();
    });
    ws.open(url);
    std::unique_lock lk(m);
    cv.wait_for(lk, 15s, [&] { return opened || closed; });
    return opened > 0;
}

int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A port that takes connections and never answers: the kernel completes them, nobody
// accepts.
struct SilentListener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() {
        if (fd >= 0) close(fd);
    }
};

const std::string kPrefix = "glimmora: cannot connect to the signalling service ";

}  // namespace

TEST(ConnectCause, EachFailureNamesItsCause) {
    ASSERT_TRUE(g_private);
    SelfSigned tls;
    ASSERT_TRUE(tls.ok) << "openssl could not make the certificate";
    ServiceProcess secure({"--cert", tls.cert, "--key", tls.key});
    ServiceProcess plain({});
    ASSERT_TRUE(secure.running() && plain.running());
    const std::string sp = std::to_string(secure.port()), pp = std::to_string(plain.port());
    const std::string gone = std::to_string(closed_port());
    SilentListener silent;
    ASSERT_GT(silent.port, 0);
    const std::string quiet = std::to_string(silent.port);
    struct Case {
        std::string url;
        std::optional<std::string> roots;  // unset: the built-in bundle
        std::string line;
    } cases[] = {
        {"wss://localhost:" + sp + "/v1/share?id=123456789", std::nullopt,
         "wss://localhost:" + sp + ": certificate not trusted (no known root CA)"},
        {"wss://127.0.0.1:" + sp + "/v1/view?id=123456789", tls.pem,
         "wss://127.0.0.1:" + sp + ": certificate name mismatch"},
        {"wss://127.0.0.1:" + sp + "/v1/view?id=123456789", std::nullopt,
         "wss://127.0.0.1:" + sp + ": certificate not trusted (no known root CA), certificate name mismatch"},
        {"ws://127.0.0.1:" + gone + "/v1/share?id=123456789", std::nullopt,
         "ws://127.0.0.1:" + gone + ": connection refused"},
        {"wss://signal.glimmora.invalid/v1/share?id=123456789", std::nullopt,
         "wss://signal.glimmora.invalid: host name not resolved"},
        // The TLS greeting goes unanswered. (Not the plain service: it may take a greeting
        // for a broken request line and answer it.)
        {"wss://127.0.0.1:" + quiet + "/v1/share?id=123456789", std::nullopt,
         "wss://127.0.0.1:" + quiet + ": no answer in time"},
        {"ws://127.0.0.1:" + pp + "/elsewhere", std::nullopt,
         "ws://127.0.0.1:" + pp + ": not a WebSocket service (HTTP 404)"},
    };
    for (auto& c : cases) {
        StderrCapture err;
        EXPECT_FALSE(attempt(c.url, c.roots)) << c.url;
        EXPECT_EQ(err.text(), kPrefix + c.line + "\n") << c.url;
    }
}

TEST(ConnectCause, OneLinePerChangeOfCause) {
    ASSERT_TRUE(g_private);
    SelfSigned tls;
    ASSERT_TRUE(tls.ok);
    ServiceProcess secure({"--cert", tls.cert, "--key", tls.key});
    ASSERT_TRUE(secure.running());
    const std::string sp = std::to_string(secure.port());
    const std::string share = "wss://localhost:" + sp + "/v1/share?id=123456789";
    const std::string view = "wss://localhost:" + sp + "/v1/view?id=123456789";
    const std::string gone = std::to_string(closed_port());
    const std::string refused = "ws://127.0.0.1:" + gone + "/v1/share?id=123456789";

    StderrCapture err;
    // A host retrying and a viewer trying the same untrusted service: one line.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(attempt(share));
    EXPECT_FALSE(attempt(view));
    // Another cause: one more line, however often.
    EXPECT_FALSE(attempt(refused));
    EXPECT_FALSE(attempt(refused));
    // A success in between makes the old cause news again.
    EXPECT_FALSE(attempt(share));
    EXPECT_TRUE(attempt(share, tls.pem));
    EXPECT_FALSE(attempt(share));
    const std::string untrusted = kPrefix + "wss://localhost:" + sp + ": certificate not trusted (no known root CA)\n";
    const std::string refusal = kPrefix + "ws://127.0.0.1:" + gone + ": connection refused\n";
    EXPECT_EQ(err.text(), untrusted + refusal + untrusted + untrusted);
}

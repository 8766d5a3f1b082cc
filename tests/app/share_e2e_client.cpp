// The far side of the sharing test of the real program:
//   share_e2e_client stream PORT PIN W H COUNT   COUNT parts, each a JPEG of W x H
//   share_e2e_client hold PORT PIN W H           "streaming" at the first good part,
//                                                 "ended" when the program ends the stream
//   share_e2e_client browser PORT PIN WRONG      the PIN page in headless Chromium
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "lan/http_wire.h"
#include "tests/support/chromium.h"

namespace {

using Clock = std::chrono::steady_clock;

int fail(const char* what) {
    std::fprintf(stderr, "share_e2e_client: %s\n", what);
    return 1;
}

int connect_local(unsigned port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

struct Parts {
    int want_w = 0, want_h = 0;
    int good = 0;
    int bad = 0;
    bool announce = false;
};

void on_part(void* user, const uint8_t* data, size_t len) {
    auto* p = static_cast<Parts*>(user);
    int w = 0, h = 0;
    if (gm_decode_to_frames(data, len) && gm_frames_begin_read(&w, &h)) {
        gm_frames_end_read();
        if (w == p->want_w && h == p->want_h) {
            if (++p->good == 1 && p->announce) {
                std::printf("streaming\n");
                std::fflush(stdout);
            }
            return;
        }
        std::fprintf(stderr, "part %d is %dx%d\n", p->good + p->bad, w, h);
    }
    ++p->bad;
}

// Reads the stream until `count` parts came (0: until the server ends it) or `ms` passed.
// 0 done, 2 the server ended it, 1 failure.
int read_stream(unsigned port, const char* pin, Parts* parts, int count, int ms) {
    const int fd = connect_local(port);
    if (fd < 0) return fail("no connection");
    char req[GM_HTTP_REQUEST_BUF];
    const size_t n = gm_http_format_stream_get(req, sizeof req, "127.0.0.1", port, pin);
    if (send(fd, req, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return fail("send");
    std::string head;
    gm_multipart mp{};
    bool body = false;
    int result = 1;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        uint8_t buf[65536];
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
            result = body ? 2 : fail("closed before the head");
            break;
        }
        size_t off = 0;
        if (!body) {
            head.append(reinterpret_cast<char*>(buf), static_cast<size_t>(got));
            const size_t he = gm_http_header_end(reinterpret_cast<const uint8_t*>(head.data()), head.size());
            if (!he) continue;
            gm_http_response resp{};
            if (gm_http_parse_response(reinterpret_cast<const uint8_t*>(head.data()), he, &resp) != 1 ||
                resp.status != 200 || !gm_multipart_init(&mp, resp.boundary)) {
                std::fprintf(stderr, "head: %s\n", head.substr(0, he).c_str());
                result = fail("no stream");
                break;
            }
            body = true;
            if (gm_multipart_feed(&mp, reinterpret_cast<const uint8_t*>(head.data()) + he, head.size() - he, on_part,
                                  parts) < 0) {
                result = fail("bad multipart");
                break;
            }
            off = static_cast<size_t>(got);
        }
        if (off < static_cast<size_t>(got) &&
            gm_multipart_feed(&mp, buf + off, static_cast<size_t>(got) - off, on_part, parts) < 0) {
            result = fail("bad multipart");
            break;
        }
        if (parts->bad) {
            result = fail("a part is not a JPEG of the camera's size");
            break;
        }
        if (count && parts->good >= count) {
            result = 0;
            break;
        }
    }
    if (body) gm_multipart_free(&mp);
    close(fd);
    return result;
}

using gm_test::Browser;

const char* const kState = "document.getElementById('v').style.display+'|'+document.getElementById('e').textContent";
// A small digest of what the picture element shows now.
const char* const kDigest =
    "(function(){var v=document.getElementById('v'),c=document.createElement('canvas');"
    "c.width=64;c.height=36;var g=c.getContext('2d');g.drawImage(v,0,0,64,36);"
    "var d=g.getImageData(0,0,64,36).data,h=0;for(var i=0;i<d.length;i++)h=(h*31+d[i])%1000000007;"
    "return v.naturalWidth+'x'+v.naturalHeight+':'+h;})()";

void submit(Browser& b, const std::string& pin) {
    b.eval("document.getElementById('p').value='';document.getElementById('p').focus();'ok'");
    b.call("Input.insertText", "{\"text\":\"" + pin + "\"}");
    b.eval("document.getElementById('f').requestSubmit();'ok'");
}

int browser(unsigned port, const std::string& pin, const std::string& wrong, int w, int h) {
    Browser b;
    if (!b.start("http://127.0.0.1:" + std::to_string(port) + "/", "/tmp/gm-share-e2e-chromium-XXXXXX"))
        return fail("no browser");
    if (!b.attach_to_page()) return fail("no page");
    if (b.wait_for("document.readyState+'|'+document.title", "complete|Glimmora", 30000) != "complete|Glimmora")
        return fail("PIN page not loaded");
    const std::string err = "Wrong PIN, or the camera is not sharing.";
    submit(b, wrong);
    if (b.wait_for(kState, "none|" + err, 15000) != "none|" + err) return fail("no error for a wrong PIN");
    std::printf("wrong PIN: %s\n", err.c_str());
    submit(b, pin);
    if (b.wait_for(kState, "block|" + err, 15000) != "block|" + err) return fail("the stream did not start");
    // Moving: the picture changes while the page is left alone.
    const std::string size = std::to_string(w) + "x" + std::to_string(h) + ":";
    const std::string first = b.eval(kDigest);
    if (first.rfind(size, 0) != 0) return fail(("picture is " + first).c_str());
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string now = b.eval(kDigest);
        if (now.rfind(size, 0) == 0 && now != first) {
            std::printf("moving picture %s\n", size.c_str());
            return 0;
        }
    }
    return fail("the picture does not move");
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc < 4) return fail("usage: stream|hold|browser PORT PIN ...");
    const std::string cmd = argv[1];
    const unsigned port = static_cast<unsigned>(std::atoi(argv[2]));
    gm_frames_init();
    gm_jpeg_init();
    int r = 1;
    if (cmd == "stream" && argc == 7) {
        Parts p;
        p.want_w = std::atoi(argv[4]);
        p.want_h = std::atoi(argv[5]);
        r = read_stream(port, argv[3], &p, std::atoi(argv[6]), 15000);
        if (r == 0) std::printf("%d parts of %dx%d\n", p.good, p.want_w, p.want_h);
    } else if (cmd == "hold" && argc == 6) {
        Parts p;
        p.want_w = std::atoi(argv[4]);
        p.want_h = std::atoi(argv[5]);
        p.announce = true;
        r = read_stream(port, argv[3], &p, 0, 30000);
        if (r == 2 && p.good > 0) {
            std::printf("ended after %d parts\n", p.good);
            r = 0;
        } else if (r != 1) {
            r = fail("the stream did not end");
        }
    } else if (cmd == "browser" && argc == 7) {
        r = browser(port, argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    } else {
        r = fail("bad arguments");
    }
    std::fflush(stdout);
    gm_jpeg_free();
    gm_frames_free();
    return r;
}

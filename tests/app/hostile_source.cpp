// Test-only: a camera that sends decompression bombs, on the program's own sending side
// (its HTTP server announced by its mDNS responder, or its internet host), for
// hostile_pictures_e2e.sh:
//   hostile_source lan PIN INSTANCE CONTROL
//   hostile_source inet SERVER ID SECRET PIN CONTROL
// Prints "ready" once it serves (the internet host registered), then sends ten pictures a
// second as the last line appended to the CONTROL file says:
//   good R G B   a 640x480 picture of that colour
//   bombs        8192x8192 pictures, baseline and progressive with 496 scans by turns
// Ends on SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "discovery/mdns.h"
#include "inet/host.h"
#include "lan/http_server.h"
#include "support/hostile_jpeg.h"
#include "support/pictures.h"

namespace {

using Bytes = std::vector<uint8_t>;

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_online = 0;

void on_share_status(void*, unsigned state, int) {
    if (state == GM_SHARE_ONLINE) g_online = 1;
}

Bytes picture(int b, int g, int r) {
    return gmtest::solid_jpeg(640, 480, static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r));
}

// The last whole line of the control file, or "" for none.
std::string last_command(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (!f) return "";
    std::string last, line;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == '\n') {
            if (!line.empty()) last = line;
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    std::fclose(f);
    return last;
}

}  // namespace

int main(int argc, char** argv) {
    const bool lan = argc == 5 && std::strcmp(argv[1], "lan") == 0;
    const bool inet = argc == 7 && std::strcmp(argv[1], "inet") == 0;
    if (!lan && !inet) {
        std::fprintf(stderr, "usage: %s lan PIN INSTANCE CONTROL | inet SERVER ID SECRET PIN CONTROL\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });
    gm_frames_init();
    gm_jpeg_init();
    const char* control = argv[argc - 1];

    gm_http_server* server = nullptr;
    gm_mdns* mdns = nullptr;
    gm_inet_sharer* host = nullptr;
    if (lan) {
        server = gm_http_server_start(argv[2]);
        mdns = server ? gm_mdns_start(nullptr, nullptr) : nullptr;
        if (!mdns) return 1;
        gm_mdns_set_service(mdns, argv[3], "Hostile Cam", gm_http_server_port(server));
        g_online = 1;
    } else {
        host = gm_inet_share_start(argv[2], argv[3], argv[4], argv[5], "Hostile Cam", on_share_status, nullptr);
        if (!host) return 1;
    }
    while (!g_online && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("ready\n");
    std::fflush(stdout);

    const Bytes bombs[2] = {gmtest::flat_jpeg(8192, 8192, gmtest::JpegKind::baseline),
                            gmtest::flat_jpeg(8192, 8192, gmtest::JpegKind::progressive, 496)};
    std::string command;
    Bytes good;
    for (unsigned n = 0; !g_stop; ++n) {
        const std::string c = last_command(control);
        if (c != command) {
            command = c;
            int r = 0, g = 0, b = 0;
            if (std::sscanf(c.c_str(), "good %d %d %d", &r, &g, &b) == 3) good = picture(b, g, r);
        }
        const Bytes* send = command == "bombs" ? &bombs[n % 2] : (good.empty() ? nullptr : &good);
        if (send) {
            if (server) gm_http_server_push_jpeg(server, send->data(), send->size());
            if (host) gm_inet_share_push_frame(host, send->data(), send->size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    gm_inet_share_stop(host);
    gm_mdns_stop(mdns);
    gm_http_server_stop(server);
    gm_jpeg_free();
    gm_frames_free();
    return 0;
}

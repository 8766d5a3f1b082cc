// Watching another copy on the LAN, measured at the watcher's paint.
//   lan_watch_bench serve WIDTH HEIGHT FPS PIN     the sharing side: prints its port
//   lan_watch_bench watch PORT PIN SECONDS          the watching side, in a GTK window
// The sharing side stamps each picture with the monotonic clock (milliseconds, 24 bits
// as big black and white blocks along the top) at the moment it is made, encodes it as
// the sharing controller does and hands it to the program's HTTP server. The watching
// side is the program's window with its LAN glue and client; after each paint it reads
// the stamp back from the frame store, so the age covers encode, server, socket, client,
// decode and paint. Run by lan_watch_bench.sh on a display of its own.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "app/adapters.h"
#include "app/gtk_window.h"
#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "common/messages.h"
#include "common/status.h"
#include "lan/http_server.h"
#include "support/window_queue.h"

namespace {

constexpr int kBits = 24;
constexpr int kStampRows = 48;
constexpr float kLanQuality = 0.8f;  // the sharing controller's LAN quality

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
uint32_t stamp_now() { return static_cast<uint32_t>(mono_ns() / 1000000) & ((1u << kBits) - 1); }

double cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The sharing side.

std::atomic<bool> g_quit{false};

int serve(int w, int h, int fps, const char* pin) {
    gm_jpeg_init();
    gm_http_server* srv = gm_http_server_start(pin);
    if (!srv) return 1;
    std::printf("%d\n", gm_http_server_port(srv));
    std::fflush(stdout);
    signal(SIGTERM, [](int) { g_quit = true; });
    signal(SIGINT, [](int) { g_quit = true; });
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    uint32_t noise = 12345;
    const int64_t period = 1000000000 / fps;
    int64_t next = mono_ns();
    for (int n = 0; !g_quit; ++n) {
        // A moving gradient with some sensor-like noise, so the JPEGs are of a camera's size.
        for (int y = kStampRows; y < h; ++y) {
            uint8_t* row = px.data() + static_cast<size_t>(y) * w * 4;
            for (int x = 0; x < w; ++x) {
                noise = noise * 1664525u + 1013904223u;
                const int v = ((x + y + n * 4) & 255) / 2 + 64 + static_cast<int>(noise >> 28);
                row[x * 4] = static_cast<uint8_t>(v);
                row[x * 4 + 1] = static_cast<uint8_t>(255 - v);
                row[x * 4 + 2] = static_cast<uint8_t>(v / 2 + 60);
            }
        }
        const uint32_t stamp = stamp_now();
        for (int y = 0; y < kStampRows; ++y)
            for (int x = 0; x < w; ++x) {
                const int bit = x * kBits / w;
                const uint8_t v = (stamp >> (kBits - 1 - bit)) & 1 ? 255 : 0;
                uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 4;
                p[0] = p[1] = p[2] = v;
            }
        void* jpeg = nullptr;
        size_t len = 0;
        if (gm_jpeg_encode(px.data(), w, h, kLanQuality, &jpeg, &len)) {
            gm_http_server_push_jpeg(srv, jpeg, len);
            std::free(jpeg);
        }
        next += period;
        const int64_t wait = next - mono_ns();
        if (wait > 0) {
            timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
            nanosleep(&ts, nullptr);
        } else {
            next = mono_ns();
        }
    }
    gm_http_server_stop(srv);
    return 0;
}

// The watching side.

class NoCameras final : public gm_ui_capture {
public:
    int enumerate(gm_ui_camera*, int) override { return 0; }
    void watch_devices(gm_window) override {}
    void start(gm_window, const char*) override {}
    void stop() override {}
};

// The sharing side as the one LAN camera discovery lists; the viewers are the program's.
class OneCamera final : public gm_ui_remote {
public:
    int port = 0;
    int64_t started_ns = 0;
    int list_peers(gm_ui_peer* out, int max) override {
        if (max < 1) return 0;
        gm_ui_peer p{};
        std::snprintf(p.name, sizeof p.name, "Bench");
        std::snprintf(p.addr, sizeof p.addr, "127.0.0.1");
        p.port = port;
        p.pin_required = 1;
        out[0] = p;
        return 1;
    }
    bool await_first = false;  // a start whose first painted picture is still to come
    void lan_watch_start(gm_window w, const char* addr, int port_, const char* pin) override {
        started_ns = mono_ns();
        await_first = true;
        gm_lan_watch_start(w, addr, port_, pin);
    }
    void lan_watch_stop() override { gm_lan_watch_stop(); }
    void inet_watch_start(gm_window w, const char*, const char*, const char*) override {
        gm_post_message(w, GM_WM_WATCH_STATUS, GM_WATCH_ENDED, 0);
    }
    void inet_watch_stop() override {}
    int inet_watch_relayed() override { return 0; }
    void inet_watch_peer_name(char* out, size_t size) override {
        if (size) out[0] = '\0';
    }
};

struct Watch {
    int seconds = 10;
    int cycles_wanted = 10;
    const char* pin = "";
    gm_settings settings{};
    gm_msgq* queue = nullptr;
    gm_gtk_window* window = nullptr;
    NoCameras cameras;
    OneCamera remote;
    // First paints: one per start of the source.
    std::vector<double> first_ms;
    // Steady watching.
    bool measuring = false;
    std::vector<double> ages_ms;
    uint32_t last_stamp = 0xFFFFFFFF;
    int frames = 0;
    int64_t start_ns = 0;
    double start_cpu = 0;
    int fw = 0, fh = 0;
};
Watch g;

// The stamp of the picture in the store, or -1 when the blocks do not read cleanly.
int64_t read_stamp() {
    int w = 0, h = 0;
    const uint8_t* px = gm_frames_begin_read(&w, &h);
    if (!px) return -1;
    g.fw = w;
    g.fh = h;
    uint32_t stamp = 0;
    bool clean = true;
    for (int bit = 0; bit < kBits; ++bit) {
        const int x = (2 * bit + 1) * w / (2 * kBits);
        const uint8_t v = px[(static_cast<size_t>(kStampRows / 2) * w + x) * 4 + 1];
        if (v > 96 && v < 160) clean = false;
        stamp = stamp << 1 | (v >= 128 ? 1u : 0u);
    }
    gm_frames_end_read();
    return clean ? stamp : -1;
}

void begin_steady() {
    g.measuring = true;
    g.start_ns = mono_ns();
    g.start_cpu = cpu_s();
    g_timeout_add(
        static_cast<guint>(g.seconds * 1000),
        [](gpointer) -> gboolean {
            const double wall = static_cast<double>(mono_ns() - g.start_ns) / 1e9;
            const double cpu = cpu_s() - g.start_cpu;
            std::printf(
                "picture %dx%d: %d pictures painted (%.1f/s), age at paint median %.1f ms, p95 %.1f ms; "
                "CPU %.1f%% of one core, %.2f ms per picture\n",
                g.fw, g.fh, g.frames, g.frames / wall, pct(g.ages_ms, 0.5), pct(g.ages_ms, 0.95), 100.0 * cpu / wall,
                g.frames ? 1000.0 * cpu / g.frames : 0.0);
            gtk_widget_destroy(GTK_WIDGET(gm_gtk_window_widget(g.window)));
            g.window = nullptr;
            g_application_quit(G_APPLICATION(g_application_get_default()));
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void on_paint() {
    const int64_t now = mono_ns();
    if (g.remote.await_first) {
        if (read_stamp() < 0) return;  // "streaming" came first; the picture is still decoding
        g.remote.await_first = false;
        g.first_ms.push_back(static_cast<double>(now - g.remote.started_ns) / 1e6);
        if (static_cast<int>(g.first_ms.size()) < g.cycles_wanted) {
            // The stream ends as if the sharing side went away; the window retries in 3 s
            // and the next start is timed again.
            g_idle_add(
                [](gpointer) -> gboolean {
                    gm_lan_watch_stop();
                    gm_post_message(g.queue, GM_WM_WATCH_STATUS, GM_WATCH_ENDED, 0);
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        } else {
            std::printf("start to first painted picture (PIN saved), %zu starts: median %.1f ms, max %.1f ms\n",
                        g.first_ms.size(), pct(g.first_ms, 0.5), pct(g.first_ms, 1.0));
            g_timeout_add(
                1000,
                [](gpointer) -> gboolean {
                    begin_steady();
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        }
        return;
    }
    if (!g.measuring) return;
    const int64_t stamp = read_stamp();
    if (stamp < 0 || static_cast<uint32_t>(stamp) == g.last_stamp) return;  // not a new picture
    g.last_stamp = static_cast<uint32_t>(stamp);
    ++g.frames;
    const uint32_t age = (stamp_now() - static_cast<uint32_t>(stamp)) & ((1u << kBits) - 1);
    g.ages_ms.push_back(static_cast<double>(age));
}

void on_activate(GtkApplication* app, gpointer) {
    gm_settings_defaults(&g.settings);
    std::snprintf(g.settings.camera_id, sizeof g.settings.camera_id, "net:Bench");
    std::snprintf(g.settings.camera_name, sizeof g.settings.camera_name, "Bench");
    std::snprintf(g.settings.net_pin, sizeof g.settings.net_pin, "%s", g.pin);
    g.settings.window_valid = 1;
    g.settings.window_w = 1280 + 2;
    g.settings.window_h = 720 + 36 + 25;
    g.queue = gmtest::window_queue(&g.window);
    gm_gtk_window_set_paint_hook(on_paint);
    g.window = gm_gtk_window_new(app, &g.settings, &g.cameras, &g.remote, g.queue);
}

int watch(int port, const char* pin, int seconds) {
    g.remote.port = port;
    g.seconds = std::max(1, seconds);
    g.pin = pin;
    gdk_set_allowed_backends("x11");
    gm_frames_init();
    gm_jpeg_init();
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    char name[] = "lan_watch_bench";
    char* args[] = {name, nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, args);
    gm_lan_watch_stop();
    gm_frames_free();
    g_object_unref(app);
    gm_msgq_destroy(g.queue);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "serve") == 0)
        return serve(std::atoi(argv[2]), std::atoi(argv[3]), std::max(1, std::atoi(argv[4])), argv[5]);
    if (argc == 5 && std::strcmp(argv[1], "watch") == 0) return watch(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
    std::fprintf(stderr, "usage: %s serve W H FPS PIN | watch PORT PIN SECONDS\n", argv[0]);
    return 2;
}

// The window watching an internet camera, with the internet host in the same process
// (so that one clock serves both ends), the signalling service and coturn outside it:
//  - time from OK in the Connect-by-ID dialog to the first painted picture;
//  - the picture's age at paint, from the host making it to the viewer's paint, read
//    from a frame number drawn into the picture as black and white blocks.
//   inet_view_bench SERVER ROUNDS SECONDS   (run by inet_view_bench.sh on its own display)
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "app/adapters.h"
#include "app/gtk_window.h"
#include "capture/camera.h"
#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "common/messages.h"
#include "support/window_queue.h"

// The host must be started before the first push and stopped after the last one, which main
// ensures by joining the pusher in between.
void* bench_host_start(const char* server, const char* id, const char* secret, const char* pin);
void bench_host_push(void* host, const uint8_t* data, size_t len);
void bench_host_stop(void* host);

namespace {

constexpr char kId[] = "271828182";
constexpr char kPin[] = "112358";
constexpr char kSecret[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// 16 blocks of 64 pixels take 1024 of the 1280 columns. At ten pictures a second the 16-bit number
// wraps after about 109 minutes.
constexpr int kW = 1280, kH = 720, kBits = 16, kBlock = 64;

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Bench {
    const char* server = "";
    int rounds = 10;
    int seconds = 10;
    gm_settings settings{};
    gm_msgq* queue = nullptr;
    gm_gtk_window* window = nullptr;
    void* host = nullptr;
    std::thread pusher;
    std::atomic<bool> pushing{true};
    std::atomic<int64_t> made_ns[1 << kBits] = {};
    // UI thread only.
    int round = 0;
    int64_t ok_ns = 0;  // 0: no round waits for its first picture
    std::vector<double> first_ms;
    bool aging = false;
    int last_number = -1;
    std::vector<double> ages_ms;
};
Bench g;

// A grey picture with the frame number in the top row, one block per bit.
void push_frames() {
    std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4, 128);
    for (uint32_t n = 0; g.pushing; n = (n + 1) & ((1u << kBits) - 1)) {
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        for (int b = 0; b < kBits; ++b) {
            const uint8_t v = (n >> b) & 1 ? 255 : 0;
            for (int y = 0; y < kBlock; ++y)
                std::memset(&px[(static_cast<size_t>(y) * kW + static_cast<size_t>(b) * kBlock) * 4], v, kBlock * 4);
        }
        g.made_ns[n] = mono_ns();
        void* jpeg = nullptr;
        size_t len = 0;
        if (gm_jpeg_encode(px.data(), kW, kH, 0.7f, &jpeg, &len)) {
            bench_host_push(g.host, static_cast<const uint8_t*>(jpeg), len);
            std::free(jpeg);
        }
        std::this_thread::sleep_until(next);
    }
}

int read_number() {
    int w = 0, h = 0;
    const uint8_t* px = gm_frames_begin_read(&w, &h);
    int n = -1;
    if (px && w == kW && h == kH) {
        n = 0;
        for (int b = 0; b < kBits; ++b) {
            const size_t at = (static_cast<size_t>(kBlock / 2) * kW + static_cast<size_t>(b) * kBlock + kBlock / 2) * 4;
            if (px[at + 1] > 128) n |= 1 << b;
        }
    }
    gm_frames_end_read();
    return n;
}

void next_round();

void on_paint() {
    const int64_t now = mono_ns();
    if (g.ok_ns) {
        g.first_ms.push_back(static_cast<double>(now - g.ok_ns) / 1e6);
        std::fprintf(stderr, "round %d: first picture %.0f ms after OK\n", g.round, g.first_ms.back());
        g.ok_ns = 0;
        g_timeout_add(
            1500,
            [](gpointer) -> gboolean {
                next_round();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
    if (!g.aging) return;
    const int n = read_number();
    if (n < 0 || n == g.last_number) return;
    g.last_number = n;
    const int64_t made = g.made_ns[n].load();
    if (made > 0 && made < now) g.ages_ms.push_back(static_cast<double>(now - made) / 1e6);
}

// The entry fields of the open Connect-by-ID dialog.
void find_entries(GtkWidget* w, std::vector<GtkEntry*>* out) {
    if (GTK_IS_ENTRY(w)) out->push_back(GTK_ENTRY(w));
    if (GTK_IS_CONTAINER(w)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* k = kids; k; k = k->next) find_entries(GTK_WIDGET(k->data), out);
        g_list_free(kids);
    }
}

gboolean answer_dialog(gpointer) {
    GList* tops = gtk_window_list_toplevels();
    GtkDialog* dlg = nullptr;
    for (GList* t = tops; t; t = t->next)
        if (GTK_IS_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)) &&
            g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), "Connect by ID") == 0)
            dlg = GTK_DIALOG(t->data);
    g_list_free(tops);
    if (!dlg) return G_SOURCE_CONTINUE;
    std::vector<GtkEntry*> entries;
    find_entries(GTK_WIDGET(dlg), &entries);
    if (entries.size() < 2) return G_SOURCE_CONTINUE;
    // The PIN field is the one that holds 6 characters.
    for (GtkEntry* e : entries) gtk_entry_set_text(e, gtk_entry_get_max_length(e) == 6 ? kPin : kId);
    g.ok_ns = mono_ns();
    gtk_dialog_response(dlg, GTK_RESPONSE_OK);
    return G_SOURCE_REMOVE;
}

void finish() {
    g.pushing = false;
    std::printf("first painted picture after OK: median %.0f ms, max %.0f ms over %zu rounds\n", pct(g.first_ms, 0.5),
                pct(g.first_ms, 1.0), g.first_ms.size());
    std::printf(
        "picture age at paint (made by the host to painted by the viewer): median %.1f ms, "
        "p95 %.1f ms over %zu pictures\n",
        pct(g.ages_ms, 0.5), pct(g.ages_ms, 0.95), g.ages_ms.size());
    gtk_widget_destroy(GTK_WIDGET(gm_gtk_window_widget(g.window)));
    g.window = nullptr;
    g_application_quit(G_APPLICATION(g_application_get_default()));
}

void next_round() {
    if (g.round++ < g.rounds) {
        g_timeout_add(20, answer_dialog, nullptr);
        gm_post_message(g.queue, GM_WM_CONNECT_BY_ID, 0, 0);
        return;
    }
    g.aging = true;
    g_timeout_add(
        static_cast<guint>(g.seconds * 1000),
        [](gpointer) -> gboolean {
            finish();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void on_activate(GtkApplication* app, gpointer) {
    gm_settings_defaults(&g.settings);
    std::snprintf(g.settings.inet_server, sizeof g.settings.inet_server, "%s", g.server);
    g.queue = gmtest::window_queue(&g.window);
    g.window = gm_gtk_window_new(app, &g.settings, gm_program_capture(), gm_program_remote(), g.queue);
    gm_gtk_window_set_paint_hook(on_paint);
    // The host registers while the window settles.
    g_timeout_add(
        2000,
        [](gpointer) -> gboolean {
            next_round();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: inet_view_bench SERVER [ROUNDS] [SECONDS]\n");
        return 2;
    }
    g.server = argv[1];
    if (argc > 2) g.rounds = std::max(1, std::atoi(argv[2]));
    if (argc > 3) g.seconds = std::max(1, std::atoi(argv[3]));
    gdk_set_allowed_backends("x11");
    gm_frames_init();
    if (!gm_cam_init() || !gm_jpeg_init()) {
        std::fprintf(stderr, "no camera or codec support\n");
        return 1;
    }
    g.host = bench_host_start(g.server, kId, kSecret, kPin);
    if (!g.host) {
        std::fprintf(stderr, "the host did not start\n");
        return 1;
    }
    g.pusher = std::thread(push_frames);
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
    char* args[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, args);
    g.pushing = false;
    g.pusher.join();
    bench_host_stop(g.host);
    gm_cam_shutdown();
    gm_frames_free();
    g_object_unref(app);
    gm_msgq_destroy(g.queue);
    return status;
}

// Encoder pipeline, one pass per camera frame (or per 500 ms without one):
//
//   capture --frame_ready--> frame_event --> encoder thread
//     counts: HTTP viewers, internet viewers (both 0: back to the wait)
//     LAN only: pinned frame store picture --JPEG 0.8, full size--> HTTP server
//     else: frame store --copy--> rgb
//       rgb --JPEG 0.8, full size--> HTTP server (newest picture)
//       rgb --fit 1280x720, box downscale, JPEG 0.7, at most every 100 ms--> internet host
#include "lan/share.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "capture/scale.h"
#include "common/clock.h"
#include "common/messages.h"
#include "common/text.h"
#include "discovery/mdns.h"
#include "inet/host.h"
#include "inet/ids.h"
#include "lan/http_server.h"
#include "lan/net.h"
#include "lan/pin.h"
#include "lan/random.h"

namespace {

constexpr int kIdleWakeMs = 500;
constexpr uint32_t kInetFrameGapMs = 100;
constexpr int kInetMaxW = 1280, kInetMaxH = 720;
constexpr float kLanQuality = 0.8f, kInetQuality = 0.7f;

// Auto-reset event: one set wakes one wait, then it is clear again.
struct gm_event {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    void set() {
        {
            std::lock_guard<std::mutex> lk(m);
            signalled = true;
        }
        cv.notify_one();
    }
    void wait(int ms) {
        std::unique_lock<std::mutex> lk(m);
        cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return signalled; });
        signalled = false;
    }
};

struct gm_share {
    // Set at init, before any thread that posts to it starts.
    gm_window window = nullptr;
    // UI thread only.
    gm_mdns* mdns = nullptr;
    gm_thread encoder{};
    char pin[8] = {};
    char camera[256] = {};
    char instance[64] = {};
    char server_url[256] = {};
    char id[16] = {};
    char secret[72] = {};
    // Written by the UI thread only while no encoder runs; the encoder reads it freely.
    gm_http_server* server = nullptr;
    // Lives from init to shutdown; the capture thread sets it at any time in between.
    gm_event frame_event;
    std::atomic<int> event_live{0};
    std::atomic<int> encoder_stop{0};
    // lock guards sharer; taken before the host's own lock.
    std::mutex lock;
    gm_inet_sharer* sharer = nullptr;
    // Encoder thread only.
    uint32_t last_inet_tick = 0;
};

gm_share g_share;

// mDNS thread: the list of LAN cameras changed.
void gm_on_peers_changed(void*) { gm_post_message(g_share.window, GM_WM_PEERS_CHANGED, 0, 0); }

// Internet host's threads: its state or viewer count changed.
void gm_on_share_status(void*, unsigned state, int viewers) {
    gm_post_message(g_share.window, GM_WM_SHARE_STATUS, state, viewers);
}

bool empty(const char* s) { return !s || !*s; }

gm_inet_sharer* take_sharer() {
    std::lock_guard<std::mutex> lk(g_share.lock);
    gm_inet_sharer* h = g_share.sharer;
    g_share.sharer = nullptr;
    return h;
}

void gm_inet_share_update() {
    const bool wanted = g_share.server && g_share.id[0] && g_share.secret[0];
    if (wanted && !g_share.sharer) {
        gm_inet_sharer* h = gm_inet_share_start(g_share.server_url, g_share.id, g_share.secret, g_share.pin,
                                                g_share.instance, gm_on_share_status, nullptr);
        std::lock_guard<std::mutex> lk(g_share.lock);
        g_share.sharer = h;
    } else if (!wanted && g_share.sharer) {
        gm_inet_share_stop(take_sharer());
    }
}

bool grow(uint8_t** buf, size_t* cap, size_t need) {
    if (*cap >= need) return true;
    auto* nb = static_cast<uint8_t*>(std::realloc(*buf, need));
    if (!nb) return false;
    *buf = nb;
    *cap = need;
    return true;
}

void encode_pass(uint8_t** rgb, size_t* rgb_cap, uint8_t** small, size_t* small_cap) {
    int inet = 0;
    {
        std::lock_guard<std::mutex> lk(g_share.lock);
        if (g_share.sharer) inet = gm_inet_share_viewer_count(g_share.sharer);
    }
    const int lan = g_share.server ? gm_http_server_viewers(g_share.server) : 0;
    if (lan == 0 && inet == 0) return;

    int w = 0, h = 0;
    if (inet == 0) {
        // LAN only: encoded straight from the store's picture, pinned so that the
        // camera writes its next frames elsewhere meanwhile; no copy, no lock held.
        const uint8_t* px = gm_frames_pin(&w, &h);
        if (!px) return;
        void* jpeg = nullptr;
        size_t len = 0;
        const int ok = gm_jpeg_encode(px, w, h, kLanQuality, &jpeg, &len);
        gm_frames_unpin(px);
        if (ok) gm_http_server_give_jpeg(g_share.server, jpeg, len);
        return;
    }
    const uint8_t* px = gm_frames_begin_read(&w, &h);
    if (!px) return;
    const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4u;
    if (!grow(rgb, rgb_cap, bytes)) {
        gm_frames_end_read();
        return;
    }
    std::memcpy(*rgb, px, bytes);
    gm_frames_end_read();

    if (lan > 0) {
        void* jpeg = nullptr;
        size_t len = 0;
        if (gm_jpeg_encode(*rgb, w, h, kLanQuality, &jpeg, &len)) gm_http_server_give_jpeg(g_share.server, jpeg, len);
    }
    if (inet > 0) {
        const uint32_t now = gm_tick32();
        if (now - g_share.last_inet_tick < kInetFrameGapMs) return;
        g_share.last_inet_tick = now;
        int fw = 0, fh = 0;
        gm_fit_within(w, h, kInetMaxW, kInetMaxH, &fw, &fh);
        const uint8_t* src = *rgb;
        if (fw != w || fh != h) {
            if (!grow(small, small_cap, static_cast<size_t>(fw) * static_cast<size_t>(fh) * 4u)) return;
            gm_box_downscale(*rgb, w, h, *small, fw, fh);
            src = *small;
        }
        void* jpeg = nullptr;
        size_t len = 0;
        if (gm_jpeg_encode(src, fw, fh, kInetQuality, &jpeg, &len)) {
            {
                std::lock_guard<std::mutex> lk(g_share.lock);
                if (g_share.sharer) gm_inet_share_push_frame(g_share.sharer, static_cast<const uint8_t*>(jpeg), len);
            }
            std::free(jpeg);
        }
    }
}

void gm_encoder_thread(void*) {
    uint8_t* rgb = nullptr;
    uint8_t* small = nullptr;
    size_t rgb_cap = 0, small_cap = 0;
    while (g_share.encoder_stop.load() == 0) {
        g_share.frame_event.wait(kIdleWakeMs);
        if (g_share.encoder_stop.load() != 0) break;
        encode_pass(&rgb, &rgb_cap, &small, &small_cap);
    }
    std::free(rgb);
    std::free(small);
}

}  // namespace

int gm_share_init(gm_window window) {
    g_share.window = window;
    g_share.event_live.store(1);
    g_share.mdns = gm_mdns_start(gm_on_peers_changed, nullptr);
    return g_share.mdns ? 1 : 0;
}

int gm_share_start(const char* camera, const char* pin) {
    if (empty(camera) || empty(pin)) {
        if (g_share.server) gm_share_stop();
        return 1;
    }
    // Compared and stored as the cut copies the module keeps.
    char new_pin[8], new_camera[256];
    gm_utf8_copy(new_pin, sizeof new_pin, pin);
    gm_utf8_copy(new_camera, sizeof new_camera, camera);
    if (!g_share.server) {
        g_share.server = gm_http_server_start(pin);
        if (!g_share.server) return 0;
        g_share.encoder_stop.store(0);
        // Without its thread the server still runs, it only gets no pictures.
        gm_thread_create(&g_share.encoder, gm_encoder_thread, nullptr);
    } else {
        const bool same_pin = std::strcmp(new_pin, g_share.pin) == 0;
        if (same_pin && std::strcmp(new_camera, g_share.camera) == 0) return 1;
        if (!same_pin) {
            gm_http_server_set_pin(g_share.server, pin);
            if (g_share.sharer) gm_inet_share_set_pin(g_share.sharer, pin);
        }
    }
    std::memcpy(g_share.pin, new_pin, sizeof new_pin);
    if (std::strcmp(new_camera, g_share.camera) != 0) {
        std::memcpy(g_share.camera, new_camera, sizeof new_camera);
        char computer[64];
        gm_inet_computer_name(computer);
        gm_inet_make_name(g_share.instance, computer, g_share.camera);
        if (g_share.mdns)
            gm_mdns_set_service(g_share.mdns, g_share.instance, g_share.camera, gm_http_server_port(g_share.server));
        if (g_share.sharer) gm_inet_share_set_name(g_share.sharer, g_share.instance);
    }
    gm_inet_share_update();
    return 1;
}

void gm_inet_share_config(const char* server_url, const char* id, const char* secret) {
    if (!server_url) server_url = "";
    if (!id) id = "";
    if (!secret) secret = "";
    char new_url[256], new_id[16], new_secret[72];
    gm_utf8_copy(new_url, sizeof new_url, server_url);
    gm_utf8_copy(new_id, sizeof new_id, id);
    gm_utf8_copy(new_secret, sizeof new_secret, secret);
    const bool identity_changed = std::strcmp(new_id, g_share.id) != 0 || std::strcmp(new_secret, g_share.secret) != 0;
    if ((identity_changed || std::strcmp(new_url, g_share.server_url) != 0) && g_share.sharer)
        gm_inet_share_stop(take_sharer());
    std::memcpy(g_share.server_url, new_url, sizeof new_url);
    std::memcpy(g_share.id, new_id, sizeof new_id);
    std::memcpy(g_share.secret, new_secret, sizeof new_secret);
    gm_inet_share_update();
}

void gm_share_stop() {
    gm_inet_share_stop(take_sharer());
    if (g_share.mdns) gm_mdns_set_service(g_share.mdns, nullptr, nullptr, 0);
    if (g_share.encoder.started) {
        g_share.encoder_stop.exchange(1);
        g_share.frame_event.set();
        gm_thread_join(&g_share.encoder);
    }
    gm_http_server_stop(g_share.server);
    g_share.server = nullptr;
    g_share.pin[0] = '\0';
    g_share.camera[0] = '\0';
}

void gm_share_shutdown() {
    gm_share_stop();
    gm_mdns_stop(g_share.mdns);
    g_share.mdns = nullptr;
    g_share.event_live.store(0);
}

void gm_share_frame_ready() {
    if (g_share.event_live.load(std::memory_order_acquire)) g_share.frame_event.set();
}

void gm_share_counts(int* lan, int* inet_direct, int* inet_relay) {
    *lan = g_share.server ? gm_http_server_viewers(g_share.server) : 0;
    *inet_direct = 0;
    *inet_relay = 0;
    if (g_share.sharer) gm_inet_share_counts(g_share.sharer, inet_direct, inet_relay);
}

void gm_share_new_pin(char out[7]) { gm_pin_generate(out, gm_random32, nullptr); }

void gm_inet_new_identity(char id[10], char secret[65]) {
    gm_inet_gen_id(id, gm_random32, nullptr);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 64; ++i) secret[i] = hex[gm_random32(nullptr) & 15u];
    secret[64] = '\0';
}

int gm_share_list_peers(gm_mdns_peer* out, int max) { return g_share.mdns ? gm_mdns_list(g_share.mdns, out, max) : 0; }

int gm_share_port() { return g_share.server ? gm_http_server_port(g_share.server) : 0; }

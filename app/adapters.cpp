#include "app/adapters.h"

#include <cstring>

#include "capture/camera.h"
#include "capture/decoder.h"
#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "common/messages.h"
#include "common/status.h"
#include "inet/chunks.h"
#include "inet/viewer.h"
#include "lan/lan_client.h"
#include "lan/share.h"

static_assert(sizeof(gm_cam_device::id) == sizeof(gm_ui_camera::id) &&
                  sizeof(gm_cam_device::name) == sizeof(gm_ui_camera::name),
              "camera texts keep their sizes");
static_assert(sizeof(gm_ui_peer::name) == sizeof(gm_mdns_peer::name) &&
                  sizeof(gm_ui_peer::key) == sizeof(gm_mdns_peer::key) &&
                  sizeof(gm_ui_peer::host) == sizeof(gm_mdns_peer::host) &&
                  sizeof(gm_ui_peer::addr) == sizeof(gm_mdns_peer::addr),
              "LAN camera texts keep their sizes");

namespace {

class cam_capture final : public gm_ui_capture {
public:
    int enumerate(gm_ui_camera* list, int max) override {
        gm_cam_device devices[GM_UI_CAMERAS_MAX];
        if (max > GM_UI_CAMERAS_MAX) max = GM_UI_CAMERAS_MAX;
        const int n = gm_cam_enumerate(devices, max);
        for (int i = 0; i < n; ++i) {
            std::memcpy(list[i].id, devices[i].id, sizeof list[i].id);
            std::memcpy(list[i].name, devices[i].name, sizeof list[i].name);
        }
        return n < 0 ? 0 : n;
    }
    void watch_devices(gm_window window) override { gm_cam_watch_devices(window); }
    void start(gm_window window, const char* key) override { gm_cam_start(window, key); }
    void stop() override { gm_cam_stop(); }
};

class remote_glue final : public gm_ui_remote {
public:
    // The LAN cameras the sharing controller's mDNS object has resolved.
    int list_peers(gm_ui_peer* out, int max) override {
        gm_mdns_peer found[GM_UI_PEERS_MAX];
        const int n = gm_share_list_peers(found, max < GM_UI_PEERS_MAX ? max : GM_UI_PEERS_MAX);
        for (int i = 0; i < n; ++i) {
            std::memcpy(out[i].name, found[i].name, sizeof out[i].name);
            std::memcpy(out[i].key, found[i].key, sizeof out[i].key);
            std::memcpy(out[i].host, found[i].host, sizeof out[i].host);
            std::memcpy(out[i].addr, found[i].addr, sizeof out[i].addr);
            out[i].port = found[i].port;
            out[i].pin_required = found[i].pin_required;
        }
        return n;
    }
    void lan_watch_start(gm_window window, const char* addr, int port, const char* pin) override {
        gm_lan_watch_start(window, addr, port, pin);
    }
    void lan_watch_stop() override { gm_lan_watch_stop(); }
    void inet_watch_start(gm_window window, const char* server, const char* id, const char* pin) override {
        gm_inet_watch_start(window, server, id, pin);
    }
    void inet_watch_stop() override { gm_inet_watch_stop(); }
    int inet_watch_relayed() override { return gm_inet_watch_relayed(); }
    void inet_watch_peer_name(char* out, size_t size) override { gm_inet_watch_peer_name(out, size); }
};

class lan_share final : public gm_ui_share {
public:
    int init(gm_window window) override { return gm_share_init(window); }
    int start(const char* camera, const char* pin) override { return gm_share_start(camera, pin); }
    void inet_config(const char* server, const char* id, const char* secret) override {
        gm_inet_share_config(server, id, secret);
    }
    void shutdown() override { gm_share_shutdown(); }
    void counts(int* lan, int* direct, int* relay) override { gm_share_counts(lan, direct, relay); }
    void new_pin(char out[7]) override { gm_share_new_pin(out); }
    void new_identity(char id[10], char secret[65]) override { gm_inet_new_identity(id, secret); }
};

}  // namespace

gm_ui_capture* gm_program_capture() {
    static cam_capture capture;
    return &capture;
}

gm_ui_remote* gm_program_remote() {
    static remote_glue remote;
    return &remote;
}

gm_ui_share* gm_program_share() {
    static lan_share share;
    return &share;
}

namespace {

// Written on the UI thread before a viewer starts; read by that viewer's callbacks.
template <class View>
struct viewer_glue {
    gm_window window;
    View* view;
};
viewer_glue<gm_lan_view> g_lan{};
viewer_glue<gm_inet_view> g_inet{};
// The internet viewer's pictures are decoded on a thread of their own: its callbacks
// run on the WebRTC adapter's event thread, whose queue of chunks would grow without
// bound behind a slow decode. Started and stopped with the viewer, on the UI thread.
gm_decoder* g_inet_decoder = nullptr;

template <class View>
void purge(const viewer_glue<View>& g) {
    if (g.window) gm_msgq_remove(g.window, GM_WM_WATCH_STATUS);
}

}  // namespace

void gm_lan_watch_start(gm_window window, const char* addr, int port, const char* pin) {
    gm_lan_watch_stop();
    g_lan.window = window;
    // Black until the new source's first picture; nothing of the old one can appear.
    gm_frames_reset();
    g_lan.view = gm_lan_view_start(addr, port, pin, gm_on_lan_watch_jpeg, gm_on_lan_watch_status, nullptr);
    if (!g_lan.view) gm_post_message(window, GM_WM_WATCH_STATUS, GM_WATCH_ENDED, 0);
}

// The purge runs even without a viewer: a failed start has queued its status 5, and
// that must not reach the source chosen next either.
void gm_lan_watch_stop() {
    if (g_lan.view) gm_lan_view_stop(g_lan.view);
    g_lan.view = nullptr;
    purge(g_lan);
    g_lan.window = nullptr;  // no callback runs any more; the next start stores its own
}

void gm_inet_watch_start(gm_window window, const char* server, const char* id, const char* pin) {
    gm_inet_watch_stop();
    g_inet.window = window;
    gm_frames_reset();
    g_inet_decoder = gm_decoder_start(GM_FRAME_MAX_W, GM_FRAME_MAX_H);
    if (g_inet_decoder)
        g_inet.view = gm_inet_view_start(server, id, pin, gm_on_inet_watch_jpeg, gm_on_inet_watch_status, nullptr);
    if (!g_inet.view) gm_post_message(window, GM_WM_WATCH_STATUS, GM_WATCH_ENDED, 0);
}

// The viewer first, so that nothing more is given to the decoder; then the decoder,
// after which no picture of this viewer reaches the store.
void gm_inet_watch_stop() {
    if (g_inet.view) gm_inet_view_stop(g_inet.view);
    g_inet.view = nullptr;
    gm_decoder_stop(g_inet_decoder);
    g_inet_decoder = nullptr;
    purge(g_inet);
}

int gm_inet_watch_relayed() { return g_inet.view ? gm_inet_view_is_relay(g_inet.view) : 0; }

void gm_inet_watch_peer_name(char* out, size_t size) {
    if (!out || !size) return;
    out[0] = '\0';
    if (g_inet.view) gm_inet_view_get_name(g_inet.view, out, size);
}

void gm_on_lan_watch_status(void*, unsigned code) { gm_post_message(g_lan.window, GM_WM_WATCH_STATUS, code, 0); }

// On the client's own thread, which reads its socket no faster than it decodes.
int gm_on_lan_watch_jpeg(void*, const void* data, size_t length) {
    return gm_decode_to_frames(data, length, GM_LAN_PICTURE_MAX_W, GM_LAN_PICTURE_MAX_H);
}

void gm_on_inet_watch_status(void*, unsigned code) { gm_post_message(g_inet.window, GM_WM_WATCH_STATUS, code, 0); }

void gm_on_inet_watch_jpeg(void*, const uint8_t* data, size_t length) { gm_decoder_give(g_inet_decoder, data, length); }

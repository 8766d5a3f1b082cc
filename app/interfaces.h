#pragma once
// What the window core reaches outside itself: the window system, this PC's cameras,
// discovery and the two remote viewers, and the sharing controller. The GTK window
// implements the first, app/adapters.h the others for the program; tests fake all
// four. Every call comes from the UI thread. Sizes are device pixels.
#include <cstddef>

#include "app/layout.h"
#include "common/msg_queue.h"

constexpr int GM_UI_CAMERAS_MAX = 16;
struct gm_ui_camera {
    char id[512];
    char name[256];
};

constexpr int GM_UI_PEERS_MAX = 16;
// One LAN camera as discovery lists it.
struct gm_ui_peer {
    char name[64];  // instance name, the camera's display name
    char key[72];   // "net:" + name
    char host[256];
    char addr[64];  // dotted IPv4 text
    int port;
    int pin_required;
};

class gm_winsys {
public:
    virtual ~gm_winsys() = default;
    virtual void set_timer(int id, int ms) = 0;
    virtual void kill_timer(int id) = 0;
    virtual void invalidate_video() = 0;
    virtual void invalidate_all() = 0;
    virtual void set_title(const char* text) = 0;
    virtual void client_size(int* w, int* h) = 0;
    // The outer rectangle; 0 while there is no window or it is minimised or maximised.
    virtual int outer_rect(gm_irect* r) = 0;
    virtual int maximized_or_minimized() = 0;
    virtual void resize_client(int w, int h) = 0;
    // The outer top-left goes to x, y.
    virtual void move_window(int x, int y) = 0;
    // The work area of the monitor the window is on; 0 when unknown.
    virtual int work_area(gm_irect* r) = 0;
    // Size limits for the window manager: minimum, bar on top, the picture's aspect below it.
    virtual void set_size_hints(int dpi, int frame_w, int frame_h) = 0;
    virtual void set_keep_above(int on) = 0;
    virtual void bar_layout(int dpi, int right_side) = 0;
    // labels[count]; selected -1 for none; disconnected non-null adds "<name> (disconnected)" selected.
    virtual void bar_set_cameras(const char* const* labels, int count, int selected, const char* disconnected) = 0;
    // The chosen entry's index, -1 for none or the disconnected entry.
    virtual int bar_selected_camera() = 0;
    virtual void bar_set_zoom_percent(int percent) = 0;
    virtual void bar_set_on_top(int on) = 0;
    // The action button over the video area.
    virtual void bar_set_action(const char* text, int show) = 0;
    virtual void menu_check(int item, int checked) = 0;
    // The desktop's camera privacy page; 0 when this desktop has none.
    virtual int has_privacy_settings() = 0;
    virtual void open_privacy_settings() = 0;
    virtual void focus_main() = 0;
    // Share button check and the PIN label; label_shown 0 hides the label and the new-PIN button.
    virtual void bar_set_share(int checked, int label_shown, const char* label) = 0;
    // The share button's menu: grayed info lines, the three modes with `mode` marked, then
    // "New PIN" (grayed unless new_pin_enabled). Returns the item chosen, 1..4, or 0.
    virtual int share_menu(const char* const* info, int info_count, int mode, int new_pin_enabled) = 0;
    // A modal warning over the window.
    virtual void message_box(const char* text) = 0;
    // The two modal dialogs. Each returns GM_DLG_OK with the typed values written or
    // GM_DLG_CANCEL with them untouched. Both run a nested loop: queued messages and
    // timers are handled meanwhile.
    virtual int run_pin_dialog(const char* camera_name, int wrong_pin, char typed_pin[7]) = 0;
    virtual int run_connect_dialog(char typed_id[10], char typed_pin[7]) = 0;
};

// This PC's cameras.
class gm_ui_capture {
public:
    virtual ~gm_ui_capture() = default;
    virtual int enumerate(gm_ui_camera* list, int max) = 0;
    virtual void watch_devices(gm_window window) = 0;
    virtual void start(gm_window window, const char* key) = 0;
    // Returns once the capture has ended.
    virtual void stop() = 0;
};

// Discovery and the two viewers.
class gm_ui_remote {
public:
    virtual ~gm_ui_remote() = default;
    // The LAN camera table: up to max resolved cameras.
    virtual int list_peers(gm_ui_peer* out, int max) = 0;
    // A start that fails posts GM_WM_WATCH_STATUS 5 to window.
    virtual void lan_watch_start(gm_window window, const char* addr, int port, const char* pin) = 0;
    // Returns once no callback runs; statuses it queued are gone.
    virtual void lan_watch_stop() = 0;
    virtual void inet_watch_start(gm_window window, const char* server, const char* id, const char* pin) = 0;
    virtual void inet_watch_stop() = 0;
    virtual int inet_watch_relayed() = 0;
    virtual void inet_watch_peer_name(char* out, size_t size) = 0;
};

// The sharing controller.
class gm_ui_share {
public:
    virtual ~gm_ui_share() = default;
    virtual int init(gm_window window) = 0;
    // camera null or empty stops sharing. 1 done, 0 when sharing cannot start.
    virtual int start(const char* camera, const char* pin) = 0;
    virtual void inet_config(const char* server, const char* id, const char* secret) = 0;
    // After every picture source has stopped.
    virtual void shutdown() = 0;
    virtual void counts(int* lan, int* inet_direct, int* inet_relay) = 0;
    virtual void new_pin(char out[7]) = 0;
    virtual void new_identity(char id[10], char secret[65]) = 0;
};

#pragma once
// The main window's state record, the names every file of the window core shares
// (video states, timers, command and menu ids) and the few things every part of it does
// to the window. UI thread only.
#include <cstdint>

#include "app/interfaces.h"
#include "settings/settings.h"

// What the video area shows.
using gm_video_state = int;
constexpr gm_video_state GM_VS_NONE = 0;
constexpr gm_video_state GM_VS_STARTING = 1;
constexpr gm_video_state GM_VS_PLAYING = 2;
constexpr gm_video_state GM_VS_NO_CAMERA = 3;
constexpr gm_video_state GM_VS_WAITING = 4;
constexpr gm_video_state GM_VS_ACCESS_OFF = 5;
constexpr gm_video_state GM_VS_IN_USE = 6;
constexpr gm_video_state GM_VS_FAILED = 7;
constexpr gm_video_state GM_VS_CONNECTING = 8;
constexpr gm_video_state GM_VS_NEED_PIN = 9;
constexpr gm_video_state GM_VS_LOCKED_OUT = 10;
constexpr gm_video_state GM_VS_TOO_MANY = 11;
constexpr gm_video_state GM_VS_NOT_SHARING = 12;

// One-shot timers: expiry clears the timer before the core acts, setting a running one restarts it.
constexpr int GM_TIMER_RETRY = 1;
constexpr int GM_TIMER_DEVICES = 2;
constexpr int GM_TIMER_SAVE = 3;
// The window follows a new picture size once that size has lasted this long.
constexpr int GM_TIMER_FIT = 4;
// A fit the window manager left undone (the window still has the size it had before)
// is asked again, a few times.
constexpr int GM_TIMER_FIT_CHECK = 5;
constexpr int GM_TIMER_COUNT = 6;

constexpr int GM_ID_CAMERA_COMBO = 101;
constexpr int GM_ID_ZOOM_OUT = 102;
constexpr int GM_ID_ZOOM_IN = 103;
constexpr int GM_ID_ZOOM_RESET = 104;
constexpr int GM_ID_ON_TOP = 105;
constexpr int GM_ID_ACTION = 106;
constexpr int GM_ID_SHARE = 107;
constexpr int GM_ID_NEW_PIN = 108;
// Items of the window's context menu.
constexpr int GM_MENU_BAR_SIDE = 16;
constexpr int GM_MENU_NEW_PIN = 32;
constexpr int GM_MENU_SHARE_INTERNET = 48;

// U+2026 for the window's texts, joined to the literals beside it.
#define GM_ELLIPSIS "\xE2\x80\xA6"

struct gm_ui {
    gm_window window;
    int dpi;
    gm_video_state video_state;
    int32_t last_error;  // arg2 of the last failing camera status
    int source_active;
    int source_is_remote;
    int source_is_internet;
    int auto_prompt;
    int dialog_open;
    char typed_id[10];
    char typed_pin[8];
    int dragging;
    int drag_x;
    int drag_y;
    int frame_w;  // last picture size seen; 0 until the first
    int frame_h;
    int fit_w;  // picture size the window was last fitted to; 0 until the first
    int fit_h;
    int fit_from_w;  // the client size before the last fit, and what the fit asked for
    int fit_from_h;
    int fit_ask_w;
    int fit_ask_h;
    int fit_asks;  // times the last fit was asked again
    int aspect_w;  // the video area's aspect last handed to the window manager; 0 for 16:9
    int aspect_h;
    int inet_viewers;  // from the internet host's last report
    int inet_state;    // GM_SHARE_* of that report; 0 for none yet
    // The camera list: this PC's cameras, the LAN cameras, the recent internet cameras.
    gm_ui_camera cameras[GM_UI_CAMERAS_MAX];
    int camera_count;
    gm_ui_peer peers[GM_UI_PEERS_MAX];
    int peer_count;
    char peer_labels[GM_UI_PEERS_MAX][80];
    char remote_keys[GM_REMOTE_MAX][16];
    char remote_labels[GM_REMOTE_MAX][104];

    gm_settings* settings;  // owned by the program
    gm_winsys* ws;
    gm_ui_capture* capture;
    gm_ui_remote* remote;
    gm_ui_share* share;  // null leaves sharing out
};

// What every part of the core does to the window.
// The settings are written a second after the last change; each change restarts the wait.
void gm_ui_start_save_timer(gm_ui* ui);
// The bar laid out again after any change of size, side, DPI or label.
void gm_ui_relayout(gm_ui* ui);
// The action button's text and visibility for the current video state.
void gm_ui_show_action(gm_ui* ui);

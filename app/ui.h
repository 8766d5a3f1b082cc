#pragma once
// The main window's logic without any toolkit: the window state, the handling of
// commands, timers, mouse input and the private messages, the video states and the
// choice of this PC's camera. It drives the screen through gm_winsys and the
// cameras through gm_ui_capture, so tests run it against fakes of both.
#include <cstdint>

#include "app/layout.h"
#include "app/remote_ui.h"
#include "common/msg_queue.h"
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

// Keys of the accelerator table; every entry also needs Ctrl.
enum gm_key : int {
  GM_KEY_T,
  GM_KEY_PLUS,         // the main keyboard's =/+ key
  GM_KEY_KP_ADD,
  GM_KEY_MINUS,
  GM_KEY_KP_SUBTRACT,
  GM_KEY_0,
  GM_KEY_KP_0,
};
struct gm_accel {
  gm_key key;
  int shift;
  int command;
};
constexpr int GM_ACCEL_COUNT = 8;
extern const gm_accel gm_accelerators[GM_ACCEL_COUNT];

constexpr int GM_UI_CAMERAS_MAX = 16;
struct gm_ui_camera {
  char id[512];
  char name[256];
};

// The window system as the core needs it. Sizes are device pixels.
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
  // Size limits for the window manager: minimum, bar on top, the picture's aspect below it.
  virtual void set_size_hints(int dpi, int frame_w, int frame_h) = 0;
  virtual void set_keep_above(int on) = 0;
  virtual void bar_layout(int dpi, int right_side) = 0;
  // labels[count]; selected -1 for none; disconnected non-null adds "<name> (disconnected)" selected.
  virtual void bar_set_cameras(const char* const* labels, int count, int selected,
                               const char* disconnected) = 0;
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

  // --- sharing ---
  // Share button check and the PIN label; label_shown 0 hides the label and the new-PIN button.
  virtual void bar_set_share(int checked, int label_shown, const char* label) = 0;
  // The share button's menu: grayed info lines, the three modes with `mode` marked, then
  // "New PIN" (grayed unless new_pin_enabled). Returns the item chosen, 1..4, or 0.
  virtual int share_menu(const char* const* info, int info_count, int mode, int new_pin_enabled) = 0;
  // A modal warning over the window.
  virtual void message_box(const char* text) = 0;
  // --- remote sources: the two modal dialogs ---
  // Each returns GM_DLG_OK with the typed values written or GM_DLG_CANCEL with them
  // untouched. Both run a nested loop: queued messages and timers are handled meanwhile.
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

class gm_ui_share;  // app/share_ui.h

// The main window's state; UI thread only.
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
  int inet_viewers;
  int inet_state;
  gm_ui_camera cameras[GM_UI_CAMERAS_MAX];
  int camera_count;
  // --- remote sources: the camera list past this PC's cameras ---
  gm_ui_peer peers[GM_UI_PEERS_MAX];
  int peer_count;
  char peer_labels[GM_UI_PEERS_MAX][80];
  char remote_keys[GM_REMOTE_MAX][16];
  char remote_labels[GM_REMOTE_MAX][104];
  gm_ui_remote* remote;  // the viewers and discovery

  gm_settings* settings;  // owned by the program
  gm_winsys* ws;
  gm_ui_capture* capture;
  gm_ui_share* share;  // the sharing controller; null leaves sharing out
};

// Every part but share is required; a null share leaves sharing out.
void gm_ui_init(gm_ui* ui, gm_settings* settings, gm_winsys* ws, gm_ui_capture* capture,
                gm_ui_remote* remote, gm_window window, int dpi);
// The window exists: bar state, device notices, then the saved source is opened.
void gm_ui_create(gm_ui* ui);
// The window goes: the rectangle is remembered, settings saved, sources stopped.
void gm_ui_destroy(gm_ui* ui);
// The session ends or a terminating signal came.
void gm_ui_end_session(gm_ui* ui);

void gm_ui_handle_message(gm_ui* ui, const gm_msg& msg);
void gm_ui_timer(gm_ui* ui, int id);
void gm_ui_command(gm_ui* ui, int id);
void gm_ui_menu_command(gm_ui* ui, int id);
void gm_ui_dpi_changed(gm_ui* ui, int dpi);
void gm_ui_size_changed(gm_ui* ui);
// The window moved or was resized.
void gm_ui_remember_window(gm_ui* ui);

// Mouse, in client pixels. mouse_down returns 1 when a drag starts.
int gm_ui_mouse_down(gm_ui* ui, int x, int y);
void gm_ui_mouse_move(gm_ui* ui, int x, int y);
void gm_ui_mouse_up(gm_ui* ui);
void gm_ui_double_click(gm_ui* ui, int x, int y);
// delta in 120ths of a notch, positive away from the user.
void gm_ui_wheel(gm_ui* ui, int x, int y, double delta);
int gm_ui_cursor_is_move(gm_ui* ui, int x, int y);

void gm_ui_set_video_state(gm_ui* ui, gm_video_state state);
// The text of the current state, or null for states without one.
const char* gm_ui_state_text(const gm_ui* ui, char* out, int size);
void gm_ui_refresh_sources(gm_ui* ui);
void gm_ui_open_local_camera(gm_ui* ui, int i);
void gm_ui_on_camera_chosen(gm_ui* ui);
void gm_ui_action(gm_ui* ui);
void gm_ui_stop_sources(gm_ui* ui);
void gm_ui_view_changed(gm_ui* ui);
void gm_ui_relayout(gm_ui* ui);

gm_irect gm_ui_video_rect(gm_ui* ui);
gm_irect gm_ui_picture_rect(gm_ui* ui);
int gm_ui_in_video(gm_ui* ui, int x, int y);

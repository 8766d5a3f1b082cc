#pragma once
// The main window's logic without any toolkit: its life cycle, the dispatch of
// commands, menu items, timers and the private messages, and the mouse. What the video
// area shows is in app/sources.h, sharing in app/share_ui.h. It reaches the screen, the
// cameras, the viewers and the sharing controller only through app/interfaces.h, so
// tests run it against fakes.
#include "app/ui_state.h"
#include "common/msg_queue.h"

// Keys of the accelerator table; every entry also needs Ctrl.
enum gm_key : int {
    GM_KEY_T,
    GM_KEY_PLUS,  // the main keyboard's =/+ key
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

// Every part but share is required; a null share leaves sharing out.
void gm_ui_init(gm_ui* ui, gm_settings* settings, gm_winsys* ws, gm_ui_capture* capture, gm_ui_remote* remote,
                gm_window window, int dpi);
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
// The window has its first place and its frame: a picture that came before is fitted
// again against them (a resize asked for while the window manager was still taking the
// window on can be lost).
void gm_ui_placed(gm_ui* ui);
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
// After every zoom or pan: the bar's percentage, a repaint, a save.
void gm_ui_view_changed(gm_ui* ui);

gm_irect gm_ui_video_rect(gm_ui* ui);
gm_irect gm_ui_picture_rect(gm_ui* ui);
int gm_ui_in_video(gm_ui* ui, int x, int y);

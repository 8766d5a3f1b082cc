#pragma once
// What the video area shows and where the picture comes from: the camera list (this
// PC's cameras, LAN cameras, recent internet cameras, "Connect by ID..."), choosing and
// opening a source, the video states with their texts and retries, the statuses the
// sources report, and the PIN and Connect-by-ID prompts. UI thread only.
#include <cstdint>

#include "app/ui_state.h"

// Also updates the action button, repaints the video area and re-applies the sharing rule.
void gm_ui_set_video_state(gm_ui* ui, gm_video_state state);
// The text of the current state, or null for states without one.
const char* gm_ui_state_text(const gm_ui* ui, char* out, int size);
// Lists the sources anew and opens the saved one when none is active.
void gm_ui_refresh_sources(gm_ui* ui);
void gm_ui_open_local_camera(gm_ui* ui, int i);
void gm_ui_open_lan_camera(gm_ui* ui, const gm_ui_peer* peer);
void gm_ui_open_internet_camera(gm_ui* ui, int k);
// The user picked an entry of the camera list.
void gm_ui_on_camera_chosen(gm_ui* ui);
// The action button: the PIN dialog or the desktop's camera privacy page.
void gm_ui_action(gm_ui* ui);
// Every source stops; nothing it queued is handled.
void gm_ui_stop_sources(gm_ui* ui);
// A remote camera refused the PIN: state "needs a PIN" and the dialog with "Wrong PIN. ".
void gm_ui_need_pin(gm_ui* ui);

// GM_WM_CAMERA_STATUS and GM_WM_WATCH_STATUS.
void gm_ui_on_camera_status(gm_ui* ui, uint64_t code, int64_t error);
void gm_ui_on_watch_status(gm_ui* ui, unsigned code);
// GM_WM_ASK_PIN and GM_WM_CONNECT_BY_ID: the two dialogs.
void gm_ui_on_ask_pin(gm_ui* ui, int wrong_pin);
void gm_ui_on_connect_by_id(gm_ui* ui);

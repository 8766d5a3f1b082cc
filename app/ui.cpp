#include "app/ui.h"

#include "app/share_ui.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "capture/frame_store.h"
#include "common/messages.h"
#include "common/status.h"
#include "common/text.h"

const gm_accel gm_accelerators[GM_ACCEL_COUNT] = {
    {GM_KEY_T, 0, GM_ID_ON_TOP},       {GM_KEY_PLUS, 0, GM_ID_ZOOM_IN},
    {GM_KEY_PLUS, 1, GM_ID_ZOOM_IN},   {GM_KEY_KP_ADD, 0, GM_ID_ZOOM_IN},
    {GM_KEY_MINUS, 0, GM_ID_ZOOM_OUT}, {GM_KEY_KP_SUBTRACT, 0, GM_ID_ZOOM_OUT},
    {GM_KEY_0, 0, GM_ID_ZOOM_RESET},   {GM_KEY_KP_0, 0, GM_ID_ZOOM_RESET},
};

namespace {

// A device-change kind that also calls for a new look at the camera list.
constexpr uint64_t kDevnodesChanged = 0x0007;

constexpr int kRetryMs = 3000;
constexpr int kDevicesMs = 1000;
constexpr int kSaveMs = 1000;
#define GM_ELLIPSIS "\xE2\x80\xA6"

void start_save_timer(gm_ui* ui) { ui->ws->set_timer(GM_TIMER_SAVE, kSaveMs); }

// Copies at most max bytes without splitting a UTF-8 character.
void copy_cut(char* dst, size_t max, const char* src) {
  const size_t len = gm_utf8_cut_len(src, std::strlen(src), max);
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

int show_action(const gm_ui* ui, gm_video_state s) {
  // Without a privacy page on this desktop the button would lead nowhere.
  return s == GM_VS_NEED_PIN || (s == GM_VS_ACCESS_OFF && ui->ws->has_privacy_settings());
}

const char* action_text(gm_video_state s) {
  return s == GM_VS_NEED_PIN ? "Enter PIN" GM_ELLIPSIS : "Open Camera Settings";
}

}  // namespace

void gm_ui_init(gm_ui* ui, gm_settings* settings, gm_winsys* ws, gm_ui_capture* capture,
                gm_ui_remote* remote, gm_window window, int dpi) {
  std::memset(ui, 0, sizeof *ui);
  ui->settings = settings;
  ui->ws = ws;
  ui->capture = capture;
  ui->remote = remote;
  ui->window = window;
  ui->dpi = dpi > 0 ? dpi : 96;
}

void gm_ui_create(gm_ui* ui) {
  gm_settings* s = ui->settings;
  ui->ws->menu_check(GM_MENU_BAR_SIDE, s->bar_side != 0);
  ui->ws->menu_check(GM_MENU_SHARE_INTERNET, s->share && s->inet);
  gm_frames_set_window(ui->window);
  gm_ui_share_create(ui);  // sharing
  ui->ws->set_keep_above(s->on_top != 0);
  ui->ws->bar_set_on_top(s->on_top != 0);
  ui->ws->bar_set_zoom_percent(gm_view_percent(&s->view));
  ui->ws->set_size_hints(ui->dpi, ui->frame_w, ui->frame_h);
  gm_ui_relayout(ui);
  ui->capture->watch_devices(ui->window);
  gm_ui_refresh_sources(ui);
}

void gm_ui_destroy(gm_ui* ui) {
  ui->ws->kill_timer(GM_TIMER_SAVE);
  gm_ui_remember_window(ui);
  gm_settings_save(ui->settings);
  gm_ui_stop_sources(ui);
  gm_ui_share_destroy(ui);  // sharing
}

void gm_ui_end_session(gm_ui* ui) {
  gm_ui_remember_window(ui);
  gm_settings_save(ui->settings);
}

void gm_ui_stop_sources(gm_ui* ui) {
  ui->capture->stop();
  // The capture purges its own statuses; doing it here as well keeps the rule in one
  // place for every kind of source: nothing queued by a stopped source is handled.
  gm_msgq_remove(ui->window, GM_WM_CAMERA_STATUS);
  // --- remote sources ---
  ui->remote->lan_watch_stop();
  ui->remote->inet_watch_stop();
  ui->source_active = 0;
  ui->ws->set_title("Glimmora");
}

void gm_ui_set_video_state(gm_ui* ui, gm_video_state state) {
  ui->video_state = state;
  ui->ws->bar_set_action(action_text(state), show_action(ui, state));
  ui->ws->invalidate_video();
  gm_ui_apply_sharing(ui);  // sharing runs only in GM_VS_PLAYING
}

const char* gm_ui_state_text(const gm_ui* ui, char* out, int size) {
  if (!out || size < 1) return nullptr;
  // Formatted whole first: a cut in the caller's buffer must see the character it splits.
  char full[512];
  char name[256] = "";
  // A name that is not UTF-8 shows as nothing rather than as broken text.
  if (gm_utf8_valid(ui->settings->camera_name)) copy_cut(name, 255, ui->settings->camera_name);
  int n = -1;
  switch (ui->video_state) {
    case GM_VS_NO_CAMERA: n = std::snprintf(full, sizeof full, "No camera found. Plug one in."); break;
    case GM_VS_WAITING: n = std::snprintf(full, sizeof full, "Waiting for %s" GM_ELLIPSIS, name); break;
    case GM_VS_ACCESS_OFF: n = std::snprintf(full, sizeof full, "Camera access is off for Glimmora."); break;
    case GM_VS_IN_USE:
      n = std::snprintf(full, sizeof full, "%s is in use by another app. Retrying" GM_ELLIPSIS, name);
      break;
    case GM_VS_FAILED:
      n = std::snprintf(full, sizeof full, "%s failed (0x%08lX). Retrying" GM_ELLIPSIS, name,
                        static_cast<unsigned long>(static_cast<uint32_t>(ui->last_error)));
      break;
    case GM_VS_CONNECTING: n = std::snprintf(full, sizeof full, "Connecting to %s" GM_ELLIPSIS, name); break;
    case GM_VS_NEED_PIN: n = std::snprintf(full, sizeof full, "%s needs a PIN.", name); break;
    case GM_VS_LOCKED_OUT:
      n = std::snprintf(full, sizeof full,
                        ui->source_is_internet
                            ? "Too many tries for %s. Trying again in a minute" GM_ELLIPSIS
                            : "Too many wrong PINs for %s. Trying again in a minute" GM_ELLIPSIS,
                        name);
      break;
    case GM_VS_TOO_MANY:
      n = std::snprintf(full, sizeof full, "%s has too many viewers. Retrying" GM_ELLIPSIS, name);
      break;
    case GM_VS_NOT_SHARING:
      n = std::snprintf(full, sizeof full, "%s isn't sharing right now. Waiting" GM_ELLIPSIS, name);
      break;
    default: return nullptr;
  }
  if (n < 0) return nullptr;
  copy_cut(out, static_cast<size_t>(size - 1), full);
  return out;
}

void gm_ui_refresh_sources(gm_ui* ui) {
  gm_settings* s = ui->settings;
  ui->camera_count = ui->capture->enumerate(ui->cameras, GM_UI_CAMERAS_MAX);
  if (ui->camera_count < 0) ui->camera_count = 0;
  if (ui->camera_count > GM_UI_CAMERAS_MAX) ui->camera_count = GM_UI_CAMERAS_MAX;

  constexpr int kEntriesMax = GM_UI_CAMERAS_MAX + GM_UI_PEERS_MAX + GM_REMOTE_MAX;
  gm_source_entry entries[kEntriesMax];
  const char* labels[kEntriesMax + 1];
  for (int i = 0; i < ui->camera_count; ++i) {
    entries[i] = {ui->cameras[i].id, ui->cameras[i].name};
    labels[i] = ui->cameras[i].name;
  }
  // --- remote sources: LAN and internet entries, then "Connect by ID..." ---
  const int d = gm_ui_list_remote_sources(ui, entries, labels, ui->camera_count);

  if (!ui->source_active && ui->video_state != GM_VS_NEED_PIN) {
    const int i = gm_pick_camera(entries, d, s->camera_id, s->camera_name);
    if (i >= 0 && i < ui->camera_count)
      gm_ui_open_local_camera(ui, i);
    else if (i < 0 || !s->camera_id[0])
      // With nothing saved, LAN and internet cameras are never opened by themselves.
      gm_ui_set_video_state(ui, s->camera_id[0] ? GM_VS_WAITING : GM_VS_NO_CAMERA);
    else if (i < ui->camera_count + ui->peer_count)
      gm_ui_open_lan_camera(ui, &ui->peers[i - ui->camera_count]);
    else
      gm_ui_open_internet_camera(ui, i - ui->camera_count - ui->peer_count);
  }

  int selected = -1;
  for (int i = 0; i < d; ++i)
    if (std::strcmp(entries[i].key, s->camera_id) == 0) selected = i;
  if (selected >= 0)
    ui->ws->bar_set_cameras(labels, d + 1, selected, nullptr);
  else
    ui->ws->bar_set_cameras(labels, d + 1, -1, s->camera_id[0] ? s->camera_name : nullptr);

  // A short period replaces any longer one: something may have come back.
  if (!ui->source_active) ui->ws->set_timer(GM_TIMER_RETRY, kRetryMs);
}

void gm_ui_open_local_camera(gm_ui* ui, int i) {
  if (i < 0 || i >= ui->camera_count) return;
  gm_settings* s = ui->settings;
  const gm_ui_camera& cam = ui->cameras[i];
  if (std::strcmp(s->camera_id, cam.id) != 0 || std::strcmp(s->camera_name, cam.name) != 0) {
    copy_cut(s->camera_id, sizeof s->camera_id - 1, cam.id);
    copy_cut(s->camera_name, sizeof s->camera_name - 1, cam.name);
    start_save_timer(ui);
  }
  ui->source_is_internet = 0;
  ui->source_is_remote = 0;
  const gm_video_state v = ui->video_state;
  if (v == GM_VS_NONE || v == GM_VS_PLAYING || v == GM_VS_NO_CAMERA)
    gm_ui_set_video_state(ui, GM_VS_STARTING);
  ui->source_active = 1;
  ui->capture->start(ui->window, s->camera_id);
}

void gm_ui_on_camera_chosen(gm_ui* ui) {
  const int i = ui->ws->bar_selected_camera();
  if (i < 0) return;
  // --- remote sources: LAN and internet entries and "Connect by ID..." ---
  char remote_key[80];
  const char* key = nullptr;
  if (i < ui->camera_count)
    key = ui->cameras[i].id;
  else if (gm_ui_remote_key(ui, i - ui->camera_count, remote_key, sizeof remote_key))
    key = remote_key;
  else {
    gm_ui_remote_chosen(ui, i - ui->camera_count);  // "Connect by ID..." or nothing
    return;
  }
  if ((ui->source_active || ui->video_state == GM_VS_NEED_PIN) &&
      std::strcmp(key, ui->settings->camera_id) == 0)
    return;
  gm_ui_stop_sources(ui);
  gm_view_reset(&ui->settings->view);
  ui->ws->bar_set_zoom_percent(100);
  ui->video_state = GM_VS_NONE;
  ui->source_is_internet = 0;
  if (i < ui->camera_count)
    gm_ui_open_local_camera(ui, i);
  else
    gm_ui_remote_chosen(ui, i - ui->camera_count);  // remote sources
  ui->ws->focus_main();
}

void gm_ui_action(gm_ui* ui) {
  if (ui->video_state == GM_VS_NEED_PIN)
    gm_post_message(ui->window, GM_WM_ASK_PIN, 0, 0);
  else
    ui->ws->open_privacy_settings();
}

void gm_ui_view_changed(gm_ui* ui) {
  ui->ws->bar_set_zoom_percent(gm_view_percent(&ui->settings->view));
  ui->ws->invalidate_video();
  start_save_timer(ui);
}

void gm_ui_relayout(gm_ui* ui) {
  ui->ws->bar_layout(ui->dpi, ui->settings->bar_side != 0);
  ui->ws->bar_set_action(action_text(ui->video_state), show_action(ui, ui->video_state));
  ui->ws->invalidate_all();
}

void gm_ui_remember_window(gm_ui* ui) {
  gm_irect r{};
  if (!ui->ws->outer_rect(&r)) return;
  gm_settings* s = ui->settings;
  if (s->window_valid && s->window_x == r.x && s->window_y == r.y && s->window_w == r.w &&
      s->window_h == r.h)
    return;
  s->window_x = r.x;
  s->window_y = r.y;
  s->window_w = r.w;
  s->window_h = r.h;
  s->window_valid = 1;
  start_save_timer(ui);
}

gm_irect gm_ui_video_rect(gm_ui* ui) {
  int w = 0, h = 0;
  ui->ws->client_size(&w, &h);
  return gm_ui_video_area(w, h, ui->dpi);
}

gm_irect gm_ui_picture_rect(gm_ui* ui) {
  return gm_video_dest_rect(gm_ui_video_rect(ui), ui->frame_w < 1 ? 16 : ui->frame_w,
                            ui->frame_h < 1 ? 9 : ui->frame_h);
}

int gm_ui_in_video(gm_ui* ui, int x, int y) {
  return ui->video_state == GM_VS_PLAYING && gm_irect_contains(gm_ui_video_rect(ui), x, y);
}

namespace {

void on_new_frame(gm_ui* ui) {
  int w = 0, h = 0;
  if (gm_frames_begin_read(&w, &h)) {
    gm_frames_end_read();
    if (w != ui->frame_w || h != ui->frame_h) {
      ui->frame_w = w;
      ui->frame_h = h;
      ui->ws->set_size_hints(ui->dpi, w, h);
      if (!ui->ws->maximized_or_minimized()) {
        int cw = 0, ch = 0;
        ui->ws->client_size(&cw, &ch);
        ui->ws->resize_client(cw, gm_ui_fit_client_height(cw, w, h, ui->dpi));
      }
    }
  }
  ui->ws->invalidate_video();
}

void on_camera_status(gm_ui* ui, uint64_t code, int64_t hr) {
  if (code == GM_CAM_STARTED) {
    gm_ui_set_video_state(ui, GM_VS_PLAYING);
    return;
  }
  gm_ui_stop_sources(ui);
  ui->last_error = static_cast<int32_t>(hr);
  gm_ui_set_video_state(ui, code == GM_CAM_ACCESS_DENIED ? GM_VS_ACCESS_OFF
                            : code == GM_CAM_IN_USE      ? GM_VS_IN_USE
                            : code == GM_CAM_LOST       ? GM_VS_WAITING
                                                     : GM_VS_FAILED);
  ui->ws->set_timer(GM_TIMER_RETRY, kRetryMs);
}

}  // namespace

void gm_ui_handle_message(gm_ui* ui, const gm_msg& msg) {
  switch (msg.id) {
    case GM_WM_NEW_FRAME: on_new_frame(ui); break;
    case GM_WM_CAMERA_STATUS: on_camera_status(ui, msg.arg1, msg.arg2); break;
    case GM_WM_PEERS_CHANGED: gm_ui_refresh_sources(ui); break;
    case GM_WM_DEVICE_CHANGE:
      if (msg.arg1 == GM_CAM_DEVICE_ARRIVAL || msg.arg1 == GM_CAM_DEVICE_REMOVED ||
          msg.arg1 == kDevnodesChanged)
        ui->ws->set_timer(GM_TIMER_DEVICES, kDevicesMs);
      break;
    // --- remote sources ---
    case GM_WM_WATCH_STATUS: gm_ui_on_watch_status(ui, static_cast<unsigned>(msg.arg1)); break;
    case GM_WM_ASK_PIN: gm_ui_on_ask_pin(ui, msg.arg1 != 0); break;
    case GM_WM_SHARE_STATUS:
      gm_ui_on_share_status(ui, static_cast<int>(msg.arg1), static_cast<int>(msg.arg2));
      break;
    case GM_WM_CONNECT_BY_ID: gm_ui_on_connect_by_id(ui); break;
    default: break;
  }
}

void gm_ui_timer(gm_ui* ui, int id) {
  if (id == GM_TIMER_SAVE)
    gm_settings_save(ui->settings);
  else
    gm_ui_refresh_sources(ui);
}

void gm_ui_command(gm_ui* ui, int id) {
  gm_view* view = &ui->settings->view;
  switch (id) {
    case GM_ID_CAMERA_COMBO: gm_ui_on_camera_chosen(ui); break;
    case GM_ID_ZOOM_OUT:
      gm_view_zoom_at(view, 0.5, 0.5, 2.0 / 3.0);
      gm_ui_view_changed(ui);
      break;
    case GM_ID_ZOOM_IN:
      gm_view_zoom_at(view, 0.5, 0.5, 1.5);
      gm_ui_view_changed(ui);
      break;
    case GM_ID_ZOOM_RESET:
      gm_view_reset(view);
      gm_ui_view_changed(ui);
      break;
    case GM_ID_ON_TOP:
      ui->settings->on_top = !ui->settings->on_top;
      ui->ws->set_keep_above(ui->settings->on_top);
      ui->ws->bar_set_on_top(ui->settings->on_top);
      start_save_timer(ui);
      break;
    case GM_ID_ACTION: gm_ui_action(ui); break;
    // sharing
    case GM_ID_SHARE: gm_ui_share_menu(ui); break;
    case GM_ID_NEW_PIN: gm_ui_new_sharing_pin(ui); break;
    default: break;
  }
}

void gm_ui_menu_command(gm_ui* ui, int id) {
  // sharing
  if (id == GM_MENU_SHARE_INTERNET) return gm_ui_toggle_internet(ui);
  if (id == GM_MENU_NEW_PIN) return gm_ui_new_sharing_pin(ui);
  if (id != GM_MENU_BAR_SIDE) return;
  ui->settings->bar_side = !ui->settings->bar_side;
  ui->ws->menu_check(GM_MENU_BAR_SIDE, ui->settings->bar_side);
  gm_ui_relayout(ui);
  start_save_timer(ui);
}

void gm_ui_dpi_changed(gm_ui* ui, int dpi) {
  if (dpi <= 0 || dpi == ui->dpi) return;
  ui->dpi = dpi;
  ui->ws->set_size_hints(dpi, ui->frame_w, ui->frame_h);
  gm_ui_relayout(ui);
}

void gm_ui_size_changed(gm_ui* ui) { gm_ui_relayout(ui); }

int gm_ui_mouse_down(gm_ui* ui, int x, int y) {
  if (!gm_ui_in_video(ui, x, y) || !(ui->settings->view.zoom > 1)) return 0;
  ui->drag_x = x;
  ui->drag_y = y;
  ui->dragging = 1;
  return 1;
}

void gm_ui_mouse_move(gm_ui* ui, int x, int y) {
  if (!ui->dragging) return;
  const gm_irect p = gm_ui_picture_rect(ui);
  if (p.w > 0 && p.h > 0) {
    gm_view_pan(&ui->settings->view, static_cast<double>(x - ui->drag_x) / p.w,
                static_cast<double>(y - ui->drag_y) / p.h);
    gm_ui_view_changed(ui);
  }
  ui->drag_x = x;
  ui->drag_y = y;
}

void gm_ui_mouse_up(gm_ui* ui) { ui->dragging = 0; }

void gm_ui_double_click(gm_ui* ui, int x, int y) {
  if (!gm_ui_in_video(ui, x, y)) return;
  gm_view_reset(&ui->settings->view);
  gm_ui_view_changed(ui);
}

void gm_ui_wheel(gm_ui* ui, int x, int y, double delta) {
  if (!gm_ui_in_video(ui, x, y)) return;
  const gm_irect p = gm_ui_picture_rect(ui);
  const gm_frect f{static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.w),
                   static_cast<double>(p.h)};
  double ux = 0.5, uy = 0.5;
  gm_fit_rect_unit_point(&f, x, y, &ux, &uy);
  gm_view_zoom_at(&ui->settings->view, ux, uy, std::pow(1.25, delta / 120.0));
  gm_ui_view_changed(ui);
}

int gm_ui_cursor_is_move(gm_ui* ui, int x, int y) {
  return ui->settings->view.zoom > 1 && gm_ui_in_video(ui, x, y);
}

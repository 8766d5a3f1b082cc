#include "app/remote_ui.h"

#include <cstdio>
#include <cstring>

#include "app/dialogs.h"
#include "app/ui.h"
#include "common/messages.h"
#include "common/text.h"

namespace {

constexpr int kSaveMs = 1000;
constexpr int kRetryShortMs = 3000;
constexpr int kRetryInetMs = 15000;
constexpr int kRetryLockedMs = 60000;

void start_save_timer(gm_ui* ui) { ui->ws->set_timer(GM_TIMER_SAVE, kSaveMs); }

// max counts text bytes without the terminator, so dst must hold max + 1; callers pass sizeof
// minus one.
void copy_cut(char* dst, size_t max, const char* src) {
  const size_t len = gm_utf8_cut_len(src, std::strlen(src), max);
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

// Text from a peer goes into the settings file: no line breaks may reach it.
void copy_name(char* dst, size_t max, const char* src) {
  copy_cut(dst, max, src);
  for (char* p = dst; *p; ++p)
    if (*p == '\r' || *p == '\n') *p = ' ';
}

// "name (123 456 789)", or the grouped ID alone when there is no name.
void internet_name(const gm_remote& r, char* out, size_t size) {
  char grouped[16];
  gm_inet_format_id(r.id, grouped);
  if (r.name[0])
    std::snprintf(out, size, "%s (%s)", r.name, grouped);
  else
    std::snprintf(out, size, "%s", grouped);
}

// The recent camera that camera_id names, or null (a LAN key, a local one, or gone).
gm_remote* saved_remote(gm_ui* ui) {
  // The prefix separates ID keys from "net:" and local ones; "id:123456789" is looked up as
  // "123456789". The result points into the settings, so a write through it is stored by the next
  // save.
  const char* id = ui->settings->camera_id;
  if (std::strncmp(id, "id:", 3) != 0) return nullptr;
  return gm_settings_find_remote(ui->settings, id + 3);
}

void fail(gm_ui* ui, gm_video_state state, int retry_ms) {
  gm_ui_set_video_state(ui, state);
  ui->ws->set_timer(GM_TIMER_RETRY, retry_ms);
}

}  // namespace

// List order is LAN cameras, then recent internet ones, then the connect row, and gm_ui_remote_key
// and gm_ui_remote_chosen decode indices by it. With first 2, three peers and two recent cameras
// the return is 7 and labels[7] is the connect row. The pointers handed out lead into ui's own
// buffers, which the next call overwrites.
int gm_ui_list_remote_sources(gm_ui* ui, gm_source_entry* entries, const char** labels, int first) {
  gm_settings* s = ui->settings;
  int n = ui->remote->list_peers(ui->peers, GM_UI_PEERS_MAX);
  ui->peer_count = n < 0 ? 0 : n > GM_UI_PEERS_MAX ? GM_UI_PEERS_MAX : n;
  int d = first;
  for (int i = 0; i < ui->peer_count; ++i) {
    gm_ui_peer& p = ui->peers[i];
    // A copy, so that no formatting reads from the record it writes into.
    char name[sizeof p.name];
    std::memcpy(name, p.name, sizeof name);
    name[sizeof name - 1] = '\0';
    std::memcpy(p.name, name, sizeof name);
    // The key is rebuilt from the terminated name; "net:" and at most 63 bytes fit its 72.
    std::snprintf(p.key, sizeof p.key, "net:%s", name);
    std::snprintf(ui->peer_labels[i], sizeof ui->peer_labels[i], "Network: %.63s", name);
    entries[d] = {p.key, p.name};
    labels[d++] = ui->peer_labels[i];
  }
  for (int k = 0; k < s->remote_count && k < GM_REMOTE_MAX; ++k) {
    const gm_remote& r = s->remote[k];
    char grouped[16];
    gm_inet_format_id(r.id, grouped);
    std::snprintf(ui->remote_keys[k], sizeof ui->remote_keys[k], "id:%s", r.id);
    if (r.name[0])
      std::snprintf(ui->remote_labels[k], sizeof ui->remote_labels[k], "Internet: %s (%s)", r.name,
                    grouped);
    else
      std::snprintf(ui->remote_labels[k], sizeof ui->remote_labels[k], "Internet: %s", grouped);
    entries[d] = {ui->remote_keys[k], ui->remote_labels[k]};
    labels[d++] = ui->remote_labels[k];
  }
  labels[d] = "Connect by ID\xE2\x80\xA6";
  return d;
}

// Undoes the list order: with three peers, i = 4 is the recent camera at index 1. The connect row
// lies just past the last one and has no key, so it gives 0.
int gm_ui_remote_key(const gm_ui* ui, int i, char* out, size_t size) {
  if (i >= 0 && i < ui->peer_count) {
    std::snprintf(out, size, "%s", ui->peers[i].key);
    return 1;
  }
  const int k = i - ui->peer_count;
  if (k >= 0 && k < ui->settings->remote_count) {
    std::snprintf(out, size, "id:%s", ui->settings->remote[k].id);
    return 1;
  }
  return 0;
}

int gm_ui_remote_chosen(gm_ui* ui, int i) {
  const int n = ui->peer_count, r = ui->settings->remote_count;
  if (i == n + r) {
    // The list shows the current source again while the dialog decides.
    gm_ui_refresh_sources(ui);
    // Posted, so the dialog opens from the message loop and not inside the list's own selection
    // handling.
    gm_post_message(ui->window, GM_WM_CONNECT_BY_ID, 0, 0);
    return 1;
  }
  if (i < 0 || i > n + r) return 0;
  // A pick by hand may open the PIN dialog once; gm_ui_on_ask_pin takes the permission back, so
  // later automatic openings do not prompt again.
  ui->auto_prompt = 1;
  if (i < n) {
    gm_ui_open_lan_camera(ui, &ui->peers[i]);
    return 1;
  }
  gm_settings* s = ui->settings;
  // Brings the picked camera to index 0, which is the one opened next.
  gm_settings_remember_remote(s, s->remote[i - n].id, nullptr, nullptr);
  gm_ui_open_internet_camera(ui, 0);
  gm_ui_refresh_sources(ui);  // the list order changed
  return 1;
}

// Without a needed PIN no connection is tried; the state asks for one and source_active is left as
// it was. net_pin is the single PIN for LAN cameras, so it holds only for the camera named in
// camera_id.
void gm_ui_open_lan_camera(gm_ui* ui, const gm_ui_peer* peer) {
  gm_settings* s = ui->settings;
  if (std::strcmp(s->camera_id, peer->key) != 0) {
    // Another camera: the PIN of the last one is no use here.
    s->net_pin[0] = '\0';
    copy_cut(s->camera_id, sizeof s->camera_id - 1, peer->key);
    copy_cut(s->camera_name, sizeof s->camera_name - 1, peer->name);
    start_save_timer(ui);
  } else if (std::strcmp(s->camera_name, peer->name) != 0) {
    copy_cut(s->camera_name, sizeof s->camera_name - 1, peer->name);
    start_save_timer(ui);
  }
  ui->source_is_remote = 1;
  ui->source_is_internet = 0;
  if (peer->pin_required && !s->net_pin[0]) {
    gm_ui_set_video_state(ui, GM_VS_NEED_PIN);
    if (ui->auto_prompt) gm_post_message(ui->window, GM_WM_ASK_PIN, 0, 0);
    return;
  }
  const gm_video_state v = ui->video_state;
  // Other states, such as waiting or locked out, stay on screen during a retry, so the text does
  // not flicker between the failure and connecting.
  if (v == GM_VS_NONE || v == GM_VS_PLAYING || v == GM_VS_NO_CAMERA || v == GM_VS_NEED_PIN)
    gm_ui_set_video_state(ui, GM_VS_CONNECTING);
  ui->source_active = 1;
  ui->remote->lan_watch_start(ui->window, peer->addr, peer->port, s->net_pin);
}

void gm_ui_open_internet_camera(gm_ui* ui, int k) {
  gm_settings* s = ui->settings;
  if (k < 0 || k >= s->remote_count) return;
  const gm_remote& r = s->remote[k];
  char key[16], name[80];
  std::snprintf(key, sizeof key, "id:%s", r.id);
  internet_name(r, name, sizeof name);
  if (std::strcmp(s->camera_id, key) != 0 || std::strcmp(s->camera_name, name) != 0) {
    copy_cut(s->camera_id, sizeof s->camera_id - 1, key);
    copy_cut(s->camera_name, sizeof s->camera_name - 1, name);
    start_save_timer(ui);
  }
  ui->source_is_internet = 1;
  ui->source_is_remote = 1;
  if (r.pin[0]) {
    const gm_video_state v = ui->video_state;
    if (v == GM_VS_NONE || v == GM_VS_PLAYING || v == GM_VS_NO_CAMERA || v == GM_VS_NEED_PIN)
      gm_ui_set_video_state(ui, GM_VS_CONNECTING);
    ui->source_active = 1;
    ui->remote->inet_watch_start(ui->window, s->inet_server, r.id, r.pin);
  } else {
    gm_ui_set_video_state(ui, GM_VS_NEED_PIN);
    if (ui->auto_prompt) gm_post_message(ui->window, GM_WM_ASK_PIN, 0, 0);
  }
}

// The caller has already cleared the refused PIN, hence the save. The 1 makes the dialog say the
// PIN was wrong, and auto_prompt is not consulted, so this prompt comes even after an automatic
// retry.
void gm_ui_need_pin(gm_ui* ui) {
  start_save_timer(ui);
  gm_ui_set_video_state(ui, GM_VS_NEED_PIN);
  gm_post_message(ui->window, GM_WM_ASK_PIN, 1, 0);
}

void gm_ui_on_watch_status(gm_ui* ui, unsigned code) {
  gm_settings* s = ui->settings;
  const bool internet = ui->source_is_internet && std::strncmp(s->camera_id, "id:", 3) == 0;
  gm_remote* entry = internet ? saved_remote(ui) : nullptr;
  if (code == GM_WATCH_STREAMING) {
    gm_ui_set_video_state(ui, GM_VS_PLAYING);
    if (!entry) return;
    char peer[64] = "";
    ui->remote->inet_watch_peer_name(peer, sizeof peer);
    peer[sizeof peer - 1] = '\0';
    char name[64];
    copy_name(name, sizeof name - 1, peer);
    if (name[0] && std::strcmp(name, entry->name) != 0) {
      std::memcpy(entry->name, name, sizeof entry->name);
      internet_name(*entry, s->camera_name, sizeof s->camera_name);
      start_save_timer(ui);
      gm_ui_refresh_sources(ui);  // a source is active: this only relabels the list
    }
    ui->ws->set_title(ui->remote->inet_watch_relayed() ? "Glimmora \xE2\x80\x94 via relay" : "Glimmora");
    return;
  }
  // Each remaining code means the watch is over, so the viewer is released before the new state is
  // shown.
  gm_ui_stop_sources(ui);
  switch (code) {
    case GM_WATCH_BAD_PIN:
      // Both stored PINs go, so no later opening sends the refused one. No retry timer is set:
      // only a new PIN helps.
      s->net_pin[0] = '\0';
      if (entry) entry->pin[0] = '\0';
      gm_ui_need_pin(ui);
      break;
    case GM_WATCH_LOCKED: fail(ui, GM_VS_LOCKED_OUT, kRetryLockedMs); break;
    case GM_WATCH_BUSY: fail(ui, GM_VS_TOO_MANY, internet ? kRetryInetMs : kRetryShortMs); break;
    case GM_WATCH_NOT_SHARING: fail(ui, GM_VS_NOT_SHARING, kRetryInetMs); break;
    // GM_WATCH_ENDED lands here, including the one posted when a viewer could not start.
    default: fail(ui, GM_VS_WAITING, internet ? kRetryInetMs : kRetryShortMs); break;
  }
}

void gm_ui_on_ask_pin(gm_ui* ui, int wrong_pin) {
  ui->auto_prompt = 0;
  if (ui->dialog_open || ui->video_state != GM_VS_NEED_PIN) return;
  gm_settings* s = ui->settings;
  // Copied because s->camera_id can change while the dialog runs; a PIN typed for one camera must
  // not be saved for another.
  char asked_for[sizeof s->camera_id];
  std::memcpy(asked_for, s->camera_id, sizeof asked_for);
  char pin[7] = "";
  ui->dialog_open = 1;
  const int result = ui->ws->run_pin_dialog(s->camera_name, wrong_pin, pin);
  ui->dialog_open = 0;
  // The user may have switched to another source while the dialog was open.
  if (result != GM_DLG_OK || std::strcmp(s->camera_id, asked_for) != 0) return;
  std::memcpy(ui->typed_pin, pin, sizeof pin);
  // An internet camera keeps the PIN in its own entry; a LAN camera uses the shared net_pin.
  if (gm_remote* entry = saved_remote(ui))
    std::memcpy(entry->pin, ui->typed_pin, sizeof entry->pin);
  else
    std::memcpy(s->net_pin, ui->typed_pin, sizeof s->net_pin);
  start_save_timer(ui);
  // Clears the needs-a-PIN state, so the refresh can open the source with the PIN just stored.
  ui->video_state = GM_VS_NONE;
  gm_ui_refresh_sources(ui);
}

void gm_ui_on_connect_by_id(gm_ui* ui) {
  if (ui->dialog_open) return;
  char id[10] = "", pin[7] = "";
  ui->dialog_open = 1;
  const int result = ui->ws->run_connect_dialog(id, pin);
  ui->dialog_open = 0;
  if (result != GM_DLG_OK) return;
  std::memcpy(ui->typed_id, id, sizeof ui->typed_id);
  std::memcpy(ui->typed_pin, pin, sizeof pin);
  gm_settings* s = ui->settings;
  // Puts the typed camera at index 0, where the opening below expects it. The old source is
  // stopped and the zoom reset before that, so nothing of the old view carries over.
  gm_settings_remember_remote(s, ui->typed_id, ui->typed_pin, nullptr);
  start_save_timer(ui);
  gm_ui_stop_sources(ui);
  gm_view_reset(&s->view);
  ui->ws->bar_set_zoom_percent(100);
  ui->video_state = GM_VS_NONE;
  ui->auto_prompt = 1;
  gm_ui_open_internet_camera(ui, 0);
  gm_ui_refresh_sources(ui);
}

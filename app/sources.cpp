#include "app/sources.h"

#include <cstdio>
#include <cstring>

#include "app/dialogs.h"
#include "app/share_ui.h"
#include "common/messages.h"
#include "common/status.h"
#include "common/text.h"

namespace {

constexpr int kRetryMs = 3000;
constexpr int kRetryInetMs = 15000;
constexpr int kRetryLockedMs = 60000;

// Text from a peer goes into the settings file: no line breaks may reach it.
void copy_name(char* dst, size_t cap, const char* src) {
    gm_utf8_copy(dst, cap, src);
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
    const char* id = ui->settings->camera_id;
    if (std::strncmp(id, "id:", 3) != 0) return nullptr;
    return gm_settings_find_remote(ui->settings, id + 3);
}

void fail(gm_ui* ui, gm_video_state state, int retry_ms) {
    gm_ui_set_video_state(ui, state);
    ui->ws->set_timer(GM_TIMER_RETRY, retry_ms);
}

// The length of an invisible formatting character at p (zero-width spaces and joiners,
// direction marks, embeddings, overrides and isolates, the byte-order mark), else 0: a
// peer's name must not be able to reorder or hide what the list shows.
size_t invisible_at(const unsigned char* p) {
    if (p[0] == 0xE2 && p[1] == 0x80 && ((p[2] >= 0x8B && p[2] <= 0x8F) || (p[2] >= 0xAA && p[2] <= 0xAE))) return 3;
    if (p[0] == 0xE2 && p[1] == 0x81 && ((p[2] >= 0xA0 && p[2] <= 0xA4) || (p[2] >= 0xA6 && p[2] <= 0xA9))) return 3;
    if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return 3;
    if (p[0] == 0xE1 && p[1] == 0xA0 && p[2] == 0x8E) return 3;  // Mongolian vowel separator
    if (p[0] == 0xD8 && p[1] == 0x9C) return 2;                  // Arabic letter mark
    return 0;
}

// name without its invisible formatting characters, in place.
void strip_invisible(char* name) {
    auto* in = reinterpret_cast<unsigned char*>(name);
    auto* out = in;
    while (*in) {
        // The checks above read at most 3 bytes and stop at a NUL, which matches no pattern.
        const size_t skip = invisible_at(in);
        if (skip) {
            in += skip;
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

// Appends the LAN and internet entries to the camera list after this PC's cameras
// (entries and labels from index `first`), then "Connect by ID..." to labels only.
// Returns the number of entries; labels hold one more.
int list_remote_sources(gm_ui* ui, gm_source_entry* entries, const char** labels, int first) {
    gm_settings* s = ui->settings;
    int n = ui->remote->list_peers(ui->peers, GM_UI_PEERS_MAX);
    ui->peer_count = n < 0 ? 0 : n > GM_UI_PEERS_MAX ? GM_UI_PEERS_MAX : n;
    int d = first;
    int kept = 0;
    for (int i = 0; i < ui->peer_count; ++i) {
        gm_ui_peer& p = ui->peers[kept];
        if (kept != i) p = ui->peers[i];
        // A copy, so that no formatting reads from the record it writes into.
        char name[sizeof p.name];
        std::memcpy(name, p.name, sizeof name);
        name[sizeof name - 1] = '\0';
        // The key keeps every byte, so two names that look alike stay two cameras; the name
        // shown has nothing invisible left, and one with nothing visible is no entry at all.
        std::snprintf(p.key, sizeof p.key, "net:%s", name);
        strip_invisible(name);
        if (!name[0]) continue;
        std::memcpy(p.name, name, sizeof name);
        std::snprintf(ui->peer_labels[kept], sizeof ui->peer_labels[kept], "Network: %.63s", name);
        entries[d] = {p.key, p.name};
        labels[d++] = ui->peer_labels[kept];
        ++kept;
    }
    ui->peer_count = kept;
    for (int k = 0; k < s->remote_count && k < GM_REMOTE_MAX; ++k) {
        const gm_remote& r = s->remote[k];
        char name[80];
        internet_name(r, name, sizeof name);
        std::snprintf(ui->remote_keys[k], sizeof ui->remote_keys[k], "id:%s", r.id);
        std::snprintf(ui->remote_labels[k], sizeof ui->remote_labels[k], "Internet: %s", name);
        entries[d] = {ui->remote_keys[k], ui->remote_labels[k]};
        labels[d++] = ui->remote_labels[k];
    }
    labels[d] = "Connect by ID" GM_ELLIPSIS;
    return d;
}

// The key of remote entry i (i counts from the first LAN camera) into out; 0 when
// there is none.
int remote_entry_key(const gm_ui* ui, int i, char* out, size_t size) {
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

// The user picked remote entry i (counted as above). Returns 1 when the pick was handled.
int remote_chosen(gm_ui* ui, int i) {
    const int n = ui->peer_count, r = ui->settings->remote_count;
    if (i == n + r) {
        // The list shows the current source again while the dialog decides.
        gm_ui_refresh_sources(ui);
        gm_post_message(ui->window, GM_WM_CONNECT_BY_ID, 0, 0);
        return 1;
    }
    if (i < 0 || i > n + r) return 0;
    ui->auto_prompt = 1;
    if (i < n) {
        gm_ui_open_lan_camera(ui, &ui->peers[i]);
        return 1;
    }
    gm_settings* s = ui->settings;
    gm_settings_remember_remote(s, s->remote[i - n].id, nullptr, nullptr);
    gm_ui_open_internet_camera(ui, 0);
    gm_ui_refresh_sources(ui);  // the list order changed
    return 1;
}

}  // namespace

void gm_ui_set_video_state(gm_ui* ui, gm_video_state state) {
    ui->video_state = state;
    gm_ui_show_action(ui);
    ui->ws->invalidate_video();
    gm_ui_apply_sharing(ui);  // sharing runs only in GM_VS_PLAYING
}

const char* gm_ui_state_text(const gm_ui* ui, char* out, int size) {
    if (!out || size < 1) return nullptr;
    // Formatted whole first: a cut in the caller's buffer must see the character it splits.
    char full[512];
    char name[256] = "";
    // A name that is not UTF-8 shows as nothing rather than as broken text.
    if (gm_utf8_valid(ui->settings->camera_name)) gm_utf8_copy(name, sizeof name, ui->settings->camera_name);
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
                          ui->source_is_internet ? "Too many tries for %s. Trying again in a minute" GM_ELLIPSIS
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
    gm_utf8_copy(out, static_cast<size_t>(size), full);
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
    // LAN and internet cameras follow, then "Connect by ID...".
    const int d = list_remote_sources(ui, entries, labels, ui->camera_count);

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
        gm_utf8_copy(s->camera_id, sizeof s->camera_id, cam.id);
        gm_utf8_copy(s->camera_name, sizeof s->camera_name, cam.name);
        gm_ui_start_save_timer(ui);
    }
    ui->source_is_internet = 0;
    ui->source_is_remote = 0;
    const gm_video_state v = ui->video_state;
    if (v == GM_VS_NONE || v == GM_VS_PLAYING || v == GM_VS_NO_CAMERA) gm_ui_set_video_state(ui, GM_VS_STARTING);
    ui->source_active = 1;
    ui->capture->start(ui->window, s->camera_id);
}

void gm_ui_open_lan_camera(gm_ui* ui, const gm_ui_peer* peer) {
    gm_settings* s = ui->settings;
    if (std::strcmp(s->camera_id, peer->key) != 0) {
        // Another camera: the PIN of the last one is no use here.
        s->net_pin[0] = '\0';
        gm_utf8_copy(s->camera_id, sizeof s->camera_id, peer->key);
        gm_utf8_copy(s->camera_name, sizeof s->camera_name, peer->name);
        gm_ui_start_save_timer(ui);
    } else if (std::strcmp(s->camera_name, peer->name) != 0) {
        gm_utf8_copy(s->camera_name, sizeof s->camera_name, peer->name);
        gm_ui_start_save_timer(ui);
    }
    ui->source_is_remote = 1;
    ui->source_is_internet = 0;
    if (peer->pin_required && !s->net_pin[0]) {
        gm_ui_set_video_state(ui, GM_VS_NEED_PIN);
        if (ui->auto_prompt) gm_post_message(ui->window, GM_WM_ASK_PIN, 0, 0);
        return;
    }
    const gm_video_state v = ui->video_state;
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
        gm_utf8_copy(s->camera_id, sizeof s->camera_id, key);
        gm_utf8_copy(s->camera_name, sizeof s->camera_name, name);
        gm_ui_start_save_timer(ui);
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

void gm_ui_on_camera_chosen(gm_ui* ui) {
    const int i = ui->ws->bar_selected_camera();
    if (i < 0) return;
    char remote_key[80];
    const char* key = nullptr;
    if (i < ui->camera_count)
        key = ui->cameras[i].id;
    else if (remote_entry_key(ui, i - ui->camera_count, remote_key, sizeof remote_key))
        key = remote_key;
    else {
        remote_chosen(ui, i - ui->camera_count);  // "Connect by ID..." or nothing
        return;
    }
    if ((ui->source_active || ui->video_state == GM_VS_NEED_PIN) && std::strcmp(key, ui->settings->camera_id) == 0)
        return;
    gm_ui_stop_sources(ui);
    gm_view_reset(&ui->settings->view);
    ui->ws->bar_set_zoom_percent(100);
    ui->video_state = GM_VS_NONE;
    ui->source_is_internet = 0;
    if (i < ui->camera_count)
        gm_ui_open_local_camera(ui, i);
    else
        remote_chosen(ui, i - ui->camera_count);
    ui->ws->focus_main();
}

void gm_ui_action(gm_ui* ui) {
    if (ui->video_state == GM_VS_NEED_PIN)
        gm_post_message(ui->window, GM_WM_ASK_PIN, 0, 0);
    else
        ui->ws->open_privacy_settings();
}

void gm_ui_stop_sources(gm_ui* ui) {
    ui->capture->stop();
    // The capture purges its own statuses; doing it here as well keeps the rule in one
    // place for every kind of source: nothing queued by a stopped source is handled.
    gm_msgq_remove(ui->window, GM_WM_CAMERA_STATUS);
    ui->remote->lan_watch_stop();
    ui->remote->inet_watch_stop();
    ui->source_active = 0;
    ui->ws->set_title("Glimmora");
}

void gm_ui_need_pin(gm_ui* ui) {
    gm_ui_start_save_timer(ui);
    gm_ui_set_video_state(ui, GM_VS_NEED_PIN);
    gm_post_message(ui->window, GM_WM_ASK_PIN, 1, 0);
}

void gm_ui_on_camera_status(gm_ui* ui, uint64_t code, int64_t error) {
    if (code == GM_CAM_STARTED) {
        gm_ui_set_video_state(ui, GM_VS_PLAYING);
        return;
    }
    gm_ui_stop_sources(ui);
    ui->last_error = static_cast<int32_t>(error);
    gm_ui_set_video_state(ui, code == GM_CAM_ACCESS_DENIED ? GM_VS_ACCESS_OFF
                              : code == GM_CAM_IN_USE      ? GM_VS_IN_USE
                              : code == GM_CAM_LOST        ? GM_VS_WAITING
                                                           : GM_VS_FAILED);
    ui->ws->set_timer(GM_TIMER_RETRY, kRetryMs);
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
        copy_name(name, sizeof name, peer);
        if (name[0] && std::strcmp(name, entry->name) != 0) {
            std::memcpy(entry->name, name, sizeof entry->name);
            internet_name(*entry, s->camera_name, sizeof s->camera_name);
            gm_ui_start_save_timer(ui);
            gm_ui_refresh_sources(ui);  // a source is active: this only relabels the list
        }
        ui->ws->set_title(ui->remote->inet_watch_relayed() ? "Glimmora \xE2\x80\x94 via relay" : "Glimmora");
        return;
    }
    gm_ui_stop_sources(ui);
    switch (code) {
    case GM_WATCH_BAD_PIN:
        s->net_pin[0] = '\0';
        if (entry) entry->pin[0] = '\0';
        gm_ui_need_pin(ui);
        break;
    case GM_WATCH_LOCKED: fail(ui, GM_VS_LOCKED_OUT, kRetryLockedMs); break;
    case GM_WATCH_BUSY: fail(ui, GM_VS_TOO_MANY, internet ? kRetryInetMs : kRetryMs); break;
    case GM_WATCH_NOT_SHARING: fail(ui, GM_VS_NOT_SHARING, kRetryInetMs); break;
    default: fail(ui, GM_VS_WAITING, internet ? kRetryInetMs : kRetryMs); break;
    }
}

void gm_ui_on_ask_pin(gm_ui* ui, int wrong_pin) {
    ui->auto_prompt = 0;
    if (ui->dialog_open || ui->video_state != GM_VS_NEED_PIN) return;
    gm_settings* s = ui->settings;
    char asked_for[sizeof s->camera_id];
    std::memcpy(asked_for, s->camera_id, sizeof asked_for);
    char pin[7] = "";
    ui->dialog_open = 1;
    const int result = ui->ws->run_pin_dialog(s->camera_name, wrong_pin, pin);
    ui->dialog_open = 0;
    // The user may have switched to another source while the dialog was open.
    if (result != GM_DLG_OK || std::strcmp(s->camera_id, asked_for) != 0) return;
    std::memcpy(ui->typed_pin, pin, sizeof pin);
    if (gm_remote* entry = saved_remote(ui))
        std::memcpy(entry->pin, ui->typed_pin, sizeof entry->pin);
    else
        std::memcpy(s->net_pin, ui->typed_pin, sizeof s->net_pin);
    gm_ui_start_save_timer(ui);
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
    gm_settings_remember_remote(s, ui->typed_id, ui->typed_pin, nullptr);
    gm_ui_start_save_timer(ui);
    gm_ui_stop_sources(ui);
    gm_view_reset(&s->view);
    ui->ws->bar_set_zoom_percent(100);
    ui->video_state = GM_VS_NONE;
    ui->auto_prompt = 1;
    gm_ui_open_internet_camera(ui, 0);
    gm_ui_refresh_sources(ui);
}

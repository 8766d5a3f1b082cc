#include "app/share_ui.h"

#include <cstdio>
#include <cstring>

#include "common/status.h"
#include "common/text.h"

namespace {

constexpr int kInfoMax = 160;  // one info line of the share menu, NUL included
constexpr int kLabelMax = 96;

#define GM_MIDDOT "\xC2\xB7"

void new_pin(gm_ui* ui) {
    if (ui->share) ui->share->new_pin(ui->settings->share_pin);
}

void new_identity(gm_ui* ui) {
    if (ui->share) ui->share->new_identity(ui->settings->inet_id, ui->settings->inet_secret);
}

}  // namespace

int gm_ui_share_mode(const gm_ui* ui) {
    const gm_settings* s = ui->settings;
    return !s->share ? GM_SHARE_MODE_OFF : s->inet ? GM_SHARE_MODE_INET : GM_SHARE_MODE_LAN;
}

int gm_ui_sharing_should_run(const gm_ui* ui) {
    const gm_settings* s = ui->settings;
    return s->share && !ui->source_is_remote && ui->video_state == GM_VS_PLAYING && s->camera_name[0] != '\0';
}

int gm_share_label_text(int share, const char* pin, const char* id, const char* status, char* out, int size) {
    if (!out || size < 1) return 0;
    const int shown = share && pin && pin[0];
    const int id_shown = shown && id && id[0];
    // Formatted whole first: a cut by snprintf itself could split a character, and
    // the text it leaves already fits, so no later cut would mend it.
    char full[2 * kLabelMax];
    if (!id_shown)
        std::snprintf(full, sizeof full, "PIN %s", shown ? pin : "");
    else if (status && status[0])
        std::snprintf(full, sizeof full, "ID %s (%s) " GM_MIDDOT " PIN %s", id, status, pin);
    else
        std::snprintf(full, sizeof full, "ID %s " GM_MIDDOT " PIN %s", id, pin);
    gm_utf8_copy(out, static_cast<size_t>(size), full);
    return shown;
}

void gm_ui_update_share_label(gm_ui* ui) {
    const gm_settings* s = ui->settings;
    char id[16] = "";
    if (s->inet && s->inet_id[0]) gm_inet_format_id(s->inet_id, id);
    char status[32] = "";
    if (ui->inet_state == GM_SHARE_OFFLINE)
        std::snprintf(status, sizeof status, "offline");
    else if (ui->inet_state == GM_SHARE_CONNECTING)
        std::snprintf(status, sizeof status, "connecting");
    else if (ui->inet_viewers > 0)
        std::snprintf(status, sizeof status, "%d watching", ui->inet_viewers);
    char label[kLabelMax];
    const int shown = gm_share_label_text(s->share, s->share_pin, id, status, label, sizeof label);
    ui->ws->bar_set_share(s->share != 0, shown, label);
}

void gm_ui_apply_sharing(gm_ui* ui) {
    if (!ui->share) return;
    gm_settings* s = ui->settings;
    const int should = gm_ui_sharing_should_run(ui);
    const int started = ui->share->start(should ? s->camera_name : nullptr, s->share_pin);
    if (!started) {
        // Written by the next save; the user turns sharing on again from the share menu.
        s->share = 0;
        gm_ui_update_share_label(ui);
        gm_ui_relayout(ui);
        ui->ws->message_box("Sharing could not start: no network port is free.");
    }
    ui->share->inet_config(s->inet_server, s->inet ? s->inet_id : nullptr, s->inet_secret);
    // Counts of a host that does not run would only mislead the label.
    if (!(should && started && s->inet)) {
        ui->inet_viewers = 0;
        ui->inet_state = 0;
    }
}

void gm_ui_set_share_mode(gm_ui* ui, int mode) {
    if (mode < GM_SHARE_MODE_OFF || mode > GM_SHARE_MODE_INET) return;
    gm_settings* s = ui->settings;
    s->share = mode != GM_SHARE_MODE_OFF;
    // Turning sharing off keeps the internet choice for the next time it is turned on.
    if (mode != GM_SHARE_MODE_OFF) {
        s->inet = mode == GM_SHARE_MODE_INET;
        if (!s->share_pin[0]) new_pin(ui);
    }
    if (s->inet && (!s->inet_id[0] || !s->inet_secret[0])) new_identity(ui);
    ui->ws->menu_check(GM_MENU_SHARE_INTERNET, mode == GM_SHARE_MODE_INET);
    ui->inet_viewers = 0;
    ui->inet_state = 0;
    gm_ui_update_share_label(ui);
    gm_ui_relayout(ui);
    ui->ws->invalidate_all();
    gm_ui_apply_sharing(ui);
    gm_ui_start_save_timer(ui);
}

void gm_ui_new_sharing_pin(gm_ui* ui) {
    // Made even while sharing is off, so the next start does not reuse the old one.
    new_pin(ui);
    gm_ui_update_share_label(ui);
    gm_ui_relayout(ui);
    gm_ui_apply_sharing(ui);
    gm_ui_start_save_timer(ui);
}

void gm_ui_toggle_internet(gm_ui* ui) {
    const gm_settings* s = ui->settings;
    gm_ui_set_share_mode(ui, s->share && s->inet ? GM_SHARE_MODE_LAN : GM_SHARE_MODE_INET);
}

void gm_ui_share_menu(gm_ui* ui) {
    const gm_settings* s = ui->settings;
    const int mode = gm_ui_share_mode(ui);
    char lines[4][kInfoMax];
    int n = 0;
    if (!s->share) {
        std::snprintf(lines[n++], kInfoMax, "Not sharing");
    } else if (ui->source_is_remote || ui->video_state != GM_VS_PLAYING) {
        std::snprintf(lines[n++], kInfoMax, "Sharing starts when this PC shows its own camera");
    } else {
        int lan = 0, direct = 0, relay = 0;
        if (ui->share) ui->share->counts(&lan, &direct, &relay);
        std::snprintf(lines[n++], kInfoMax, "On this network: PIN %s " GM_MIDDOT " %d watching", s->share_pin, lan);
        if (s->inet) {
            if (ui->inet_state == GM_SHARE_ONLINE) {
                char id[16];
                gm_inet_format_id(s->inet_id, id);
                std::snprintf(lines[n++], kInfoMax, "Internet: online " GM_MIDDOT " ID %s", id);
            } else if (ui->inet_state == GM_SHARE_OFFLINE) {
                std::snprintf(lines[n++], kInfoMax, "Internet: offline, can\xE2\x80\x99t reach the server (retrying)");
            } else {
                std::snprintf(lines[n++], kInfoMax, "Internet: connecting" GM_ELLIPSIS);
            }
            if (direct + relay > 0)
                std::snprintf(lines[n++], kInfoMax, "Over the internet: %d watching (%d direct, %d via relay)",
                              direct + relay, direct, relay);
            else
                std::snprintf(lines[n++], kInfoMax, "Over the internet: nobody watching");
        }
    }
    const char* info[4];
    for (int i = 0; i < n; ++i) info[i] = lines[i];

    const int item = ui->ws->share_menu(info, n, mode, s->share != 0);
    if (item >= GM_SHARE_ITEM_OFF && item <= GM_SHARE_ITEM_INET) {
        if (item - 1 != mode) gm_ui_set_share_mode(ui, item - 1);
    } else if (item == GM_SHARE_ITEM_NEW_PIN && s->share) {
        gm_ui_new_sharing_pin(ui);
    }
    // Also after a cancel: the toolkit may have toggled the button on the click.
    gm_ui_update_share_label(ui);
}

void gm_ui_share_create(gm_ui* ui) {
    gm_settings* s = ui->settings;
    if (ui->share) ui->share->init(ui->window);
    // No save timer: the next save writes what is made here.
    if (s->share && !s->share_pin[0]) new_pin(ui);
    if (s->inet && (!s->inet_id[0] || !s->inet_secret[0])) new_identity(ui);
    gm_ui_update_share_label(ui);
}

void gm_ui_share_destroy(gm_ui* ui) {
    if (ui->share) ui->share->shutdown();
}

void gm_ui_on_share_status(gm_ui* ui, int state, int viewers) {
    gm_settings* s = ui->settings;
    if (!s->inet) return;
    if (state == GM_SHARE_TAKEN) {
        // Another PC registered this ID: this one takes a new identity and keeps it.
        new_identity(ui);
        gm_ui_start_save_timer(ui);
        ui->inet_viewers = 0;
        ui->inet_state = 0;
        gm_ui_apply_sharing(ui);  // the host starts again under the new ID
    } else {
        ui->inet_state = state;
        ui->inet_viewers = viewers;
    }
    gm_ui_update_share_label(ui);
    gm_ui_relayout(ui);
}

#include "app/ui_state.h"

namespace {

int show_action(const gm_ui* ui, gm_video_state s) {
    // Without a privacy page on this desktop the button would lead nowhere.
    return s == GM_VS_NEED_PIN || (s == GM_VS_ACCESS_OFF && ui->ws->has_privacy_settings());
}

const char* action_text(gm_video_state s) {
    return s == GM_VS_NEED_PIN ? "Enter PIN" GM_ELLIPSIS : "Open Camera Settings";
}

}  // namespace

void gm_ui_start_save_timer(gm_ui* ui) { ui->ws->set_timer(GM_TIMER_SAVE, 1000); }

void gm_ui_relayout(gm_ui* ui) {
    ui->ws->bar_layout(ui->dpi, ui->settings->bar_side != 0);
    gm_ui_show_action(ui);
    ui->ws->invalidate_all();
}

void gm_ui_show_action(gm_ui* ui) {
    ui->ws->bar_set_action(action_text(ui->video_state), show_action(ui, ui->video_state));
}

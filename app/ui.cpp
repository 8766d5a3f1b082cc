#include "app/ui.h"

#include <cmath>
#include <cstring>

#include "app/share_ui.h"
#include "app/sources.h"
#include "capture/frame_store.h"
#include "common/messages.h"
#include "common/status.h"

const gm_accel gm_accelerators[GM_ACCEL_COUNT] = {
    {GM_KEY_T, 0, GM_ID_ON_TOP},       {GM_KEY_PLUS, 0, GM_ID_ZOOM_IN},    {GM_KEY_PLUS, 1, GM_ID_ZOOM_IN},
    {GM_KEY_KP_ADD, 0, GM_ID_ZOOM_IN}, {GM_KEY_MINUS, 0, GM_ID_ZOOM_OUT},  {GM_KEY_KP_SUBTRACT, 0, GM_ID_ZOOM_OUT},
    {GM_KEY_0, 0, GM_ID_ZOOM_RESET},   {GM_KEY_KP_0, 0, GM_ID_ZOOM_RESET},
};

namespace {

constexpr int kDevicesMs = 1000;

constexpr int kFitMs = 1000;
constexpr int kFitCheckMs = 1000;
constexpr int kFitAsksMax = 3;

// Fits the window to the last picture size seen. The size hints change with it, never
// per frame: the window manager resizes a window whose hints change.
void fit_window(gm_ui* ui, bool again = false) {
    ui->fit_w = ui->frame_w;
    ui->fit_h = ui->frame_h;
    gm_fit_in in{};
    ui->ws->client_size(&in.client_w, &in.client_h);
    in.have_outer = ui->ws->outer_rect(&in.outer);
    in.have_work = ui->ws->work_area(&in.work);
    in.frame_w = ui->fit_w;
    in.frame_h = ui->fit_h;
    in.dpi = ui->dpi;
    const gm_fit_out out = gm_ui_fit_window(in);
    ui->aspect_w = out.aspect_w;
    ui->aspect_h = out.aspect_h;
    ui->ws->set_size_hints(ui->dpi, out.aspect_w, out.aspect_h);
    if (ui->ws->maximized_or_minimized()) return;
    if (out.move) ui->ws->move_window(out.x, out.y);
    ui->ws->resize_client(out.client_w, out.client_h);
    if (!again) ui->fit_asks = 0;
    ui->fit_from_w = in.client_w;
    ui->fit_from_h = in.client_h;
    ui->fit_ask_w = out.client_w;
    ui->fit_ask_h = out.client_h;
    if ((out.client_w != in.client_w || out.client_h != in.client_h) && ui->fit_asks < kFitAsksMax)
        ui->ws->set_timer(GM_TIMER_FIT_CHECK, kFitCheckMs);
}

// A window manager busy with an earlier request can drop a fit: the window then keeps
// the size it had. One the user has resized since is left as it is.
void check_fit(gm_ui* ui) {
    int w = 0, h = 0;
    ui->ws->client_size(&w, &h);
    if (w != ui->fit_from_w || h != ui->fit_from_h || (w == ui->fit_ask_w && h == ui->fit_ask_h)) return;
    if (ui->ws->maximized_or_minimized()) return;
    ++ui->fit_asks;
    fit_window(ui, true);
}

// A source whose picture changes size every frame must not shake the window: a new
// size is followed once it has lasted kFitMs (each change restarts the wait), so the
// window changes at most once in that time. The first picture is followed at once.
void on_new_frame(gm_ui* ui) {
    int w = 0, h = 0;
    if (gm_frames_begin_read(&w, &h)) {
        gm_frames_end_read();
        if (w != ui->frame_w || h != ui->frame_h) {
            ui->frame_w = w;
            ui->frame_h = h;
            if (ui->fit_w == 0)
                fit_window(ui);
            else if (w != ui->fit_w || h != ui->fit_h)
                ui->ws->set_timer(GM_TIMER_FIT, kFitMs);
            else
                ui->ws->kill_timer(GM_TIMER_FIT);
        }
    }
    ui->ws->invalidate_video();
}

}  // namespace

void gm_ui_init(gm_ui* ui, gm_settings* settings, gm_winsys* ws, gm_ui_capture* capture, gm_ui_remote* remote,
                gm_window window, int dpi) {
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
    gm_ui_share_create(ui);
    ui->ws->set_keep_above(s->on_top != 0);
    ui->ws->bar_set_on_top(s->on_top != 0);
    ui->ws->bar_set_zoom_percent(gm_view_percent(&s->view));
    ui->ws->set_size_hints(ui->dpi, ui->aspect_w, ui->aspect_h);
    gm_ui_relayout(ui);
    ui->capture->watch_devices(ui->window);
    gm_ui_refresh_sources(ui);
}

void gm_ui_destroy(gm_ui* ui) {
    ui->ws->kill_timer(GM_TIMER_SAVE);
    gm_ui_remember_window(ui);
    gm_settings_save(ui->settings);
    gm_ui_stop_sources(ui);
    gm_ui_share_destroy(ui);
}

void gm_ui_end_session(gm_ui* ui) {
    gm_ui_remember_window(ui);
    gm_settings_save(ui->settings);
}

void gm_ui_handle_message(gm_ui* ui, const gm_msg& msg) {
    switch (msg.id) {
    case GM_WM_NEW_FRAME: on_new_frame(ui); break;
    case GM_WM_CAMERA_STATUS: gm_ui_on_camera_status(ui, msg.arg1, msg.arg2); break;
    case GM_WM_PEERS_CHANGED: gm_ui_refresh_sources(ui); break;
    case GM_WM_DEVICE_CHANGE:
        if (msg.arg1 == GM_CAM_DEVICE_ARRIVAL || msg.arg1 == GM_CAM_DEVICE_REMOVED)
            ui->ws->set_timer(GM_TIMER_DEVICES, kDevicesMs);
        break;
    case GM_WM_WATCH_STATUS: gm_ui_on_watch_status(ui, static_cast<unsigned>(msg.arg1)); break;
    case GM_WM_ASK_PIN: gm_ui_on_ask_pin(ui, msg.arg1 != 0); break;
    case GM_WM_SHARE_STATUS: gm_ui_on_share_status(ui, static_cast<int>(msg.arg1), static_cast<int>(msg.arg2)); break;
    case GM_WM_CONNECT_BY_ID: gm_ui_on_connect_by_id(ui); break;
    default: break;
    }
}

void gm_ui_timer(gm_ui* ui, int id) {
    if (id == GM_TIMER_SAVE)
        gm_settings_save(ui->settings);
    else if (id == GM_TIMER_FIT)
        fit_window(ui);
    else if (id == GM_TIMER_FIT_CHECK)
        check_fit(ui);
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
        gm_ui_start_save_timer(ui);
        break;
    case GM_ID_ACTION: gm_ui_action(ui); break;
    case GM_ID_SHARE: gm_ui_share_menu(ui); break;
    case GM_ID_NEW_PIN: gm_ui_new_sharing_pin(ui); break;
    default: break;
    }
}

void gm_ui_menu_command(gm_ui* ui, int id) {
    if (id == GM_MENU_SHARE_INTERNET) return gm_ui_toggle_internet(ui);
    if (id == GM_MENU_NEW_PIN) return gm_ui_new_sharing_pin(ui);
    if (id != GM_MENU_BAR_SIDE) return;
    ui->settings->bar_side = !ui->settings->bar_side;
    ui->ws->menu_check(GM_MENU_BAR_SIDE, ui->settings->bar_side);
    gm_ui_relayout(ui);
    gm_ui_start_save_timer(ui);
}

void gm_ui_dpi_changed(gm_ui* ui, int dpi) {
    if (dpi <= 0 || dpi == ui->dpi) return;
    ui->dpi = dpi;
    ui->ws->set_size_hints(dpi, ui->aspect_w, ui->aspect_h);
    gm_ui_relayout(ui);
}

void gm_ui_size_changed(gm_ui* ui) { gm_ui_relayout(ui); }

void gm_ui_placed(gm_ui* ui) {
    if (ui->fit_w > 0) fit_window(ui);
}

void gm_ui_remember_window(gm_ui* ui) {
    gm_irect r{};
    if (!ui->ws->outer_rect(&r)) return;
    gm_settings* s = ui->settings;
    if (s->window_valid && s->window_x == r.x && s->window_y == r.y && s->window_w == r.w && s->window_h == r.h) return;
    s->window_x = r.x;
    s->window_y = r.y;
    s->window_w = r.w;
    s->window_h = r.h;
    s->window_valid = 1;
    gm_ui_start_save_timer(ui);
}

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

int gm_ui_cursor_is_move(gm_ui* ui, int x, int y) { return ui->settings->view.zoom > 1 && gm_ui_in_video(ui, x, y); }

void gm_ui_view_changed(gm_ui* ui) {
    ui->ws->bar_set_zoom_percent(gm_view_percent(&ui->settings->view));
    ui->ws->invalidate_video();
    gm_ui_start_save_timer(ui);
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

#include "app/gtk_window.h"

#include <cairo.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/gtk_dialogs.h"
#include "app/sources.h"
#include "capture/frame_store.h"
#include "capture/startup_trace.h"

extern "C" void gm_icon_register_resource(void);

struct gm_gtk_window final : gm_winsys {
    gm_ui ui{};
    gm_settings* settings = nullptr;
    gm_window queue = nullptr;

    GtkWidget* win = nullptr;
    GtkWidget* area = nullptr;  // the whole client area: bar strip and video
    GtkWidget* fixed = nullptr;
    GtkWidget* combo = nullptr;
    GtkWidget* zoom_out = nullptr;
    GtkWidget* zoom_label = nullptr;
    GtkWidget* zoom_in = nullptr;
    GtkWidget* on_top = nullptr;
    GtkWidget* share = nullptr;
    GtkWidget* pin_label = nullptr;
    GtkWidget* new_pin = nullptr;
    GtkWidget* action = nullptr;
    GtkAccelGroup* accel = nullptr;
    gulong combo_changed = 0;
    bool combo_changed_in_popup = false;  // the open list's choice already gave "changed"
    gulong on_top_clicked = 0;

    guint timers[GM_TIMER_COUNT] = {};
    int camera_entries = 0;  // entries that map to sources; a disconnected one follows
    int has_disconnected = 0;
    int menu_checked[64] = {};
    int action_shown = 0;
    int pin_shown = 0;
    int placement_pending = 1;
    // Placed: the core fits the picture again once the window manager has answered the
    // placement (its configure of refit_w x refit_h, any size for 0) and GTK has laid the
    // window out at that size.
    bool refit_pending = false;
    int refit_w = 0;
    int refit_h = 0;
    int refit_tries = 0;
    gm_irect placement{};
    int placement_saved = 0;
    bool destroyed = false;
    // A close was asked for (a terminating signal): nested loops are being ended, and the
    // window goes once the last of them has returned and the core has unwound.
    bool closing = false;
    int nested = 0;                      // menus and dialogs running their own loop
    std::vector<GMainLoop*> menu_loops;  // the share menus' loops among them
    std::string video_text;              // the state text painted last, published for tools outside
    int last_w = -1;                     // client size of the last layout
    int last_h = -1;
    std::vector<uint8_t> shown;  // the crop shrunk to the picture rectangle, reused by each paint

    int scale() const { return win ? std::max(1, gtk_widget_get_scale_factor(win)) : 1; }
    int to_dev(double logical) const { return static_cast<int>(std::lround(logical * scale())); }
    int to_log(int device) const { return device / scale(); }

    // gm_winsys
    void set_timer(int id, int ms) override;
    void kill_timer(int id) override;
    void invalidate_video() override;
    void invalidate_all() override {
        if (area) gtk_widget_queue_draw(area);
    }
    void set_title(const char* text) override { gtk_window_set_title(GTK_WINDOW(win), text); }
    void client_size(int* w, int* h) override;
    int outer_rect(gm_irect* r) override;
    int maximized_or_minimized() override;
    void resize_client(int w, int h) override {
        gtk_window_resize(GTK_WINDOW(win), std::max(1, to_log(w)), std::max(1, to_log(h)));
    }
    void move_window(int x, int y) override { gtk_window_move(GTK_WINDOW(win), x / scale(), y / scale()); }
    int work_area(gm_irect* r) override;
    void set_size_hints(int dpi, int frame_w, int frame_h) override;
    void set_keep_above(int on) override { gtk_window_set_keep_above(GTK_WINDOW(win), on != 0); }
    void bar_layout(int dpi, int right_side) override;
    void bar_set_cameras(const char* const* labels, int count, int selected, const char* disconnected) override;
    int bar_selected_camera() override;
    void bar_set_zoom_percent(int percent) override;
    void bar_set_on_top(int on) override;
    void bar_set_action(const char* text, int show) override;
    void menu_check(int item, int checked) override {
        if (item >= 0 && item < 64) menu_checked[item] = checked;
    }
    int has_privacy_settings() override;
    void open_privacy_settings() override;
    void focus_main() override { gtk_widget_grab_focus(area); }

    gulong share_clicked = 0;
    std::string share_label;
    std::string camera_list;  // the camera list's lines, published with the label
    std::string bar_rects;    // where the bar's controls really are, published with the label
    int zoom_text_w = -1;     // the font's measure at the last layout
    void bar_set_share(int checked, int label_shown, const char* label) override;
    int share_menu(const char* const* info, int info_count, int mode, int new_pin_enabled) override;
    void message_box(const char* text) override;
    // The label, the menu's lines, the camera list and the state text as X properties of
    // the window, so that tools outside the program (tests, screen readers without AT-SPI)
    // can read them.
    void publish(const char* name, const std::string& text);
    // The two dialogs over this window.
    int run_pin_dialog(const char* camera_name, int wrong_pin, char typed_pin[7]) override {
        // A window on its way out takes no more input.
        if (destroyed || closing) return GM_DLG_CANCEL;
        begin_nested();
        const int r = gm_gtk_run_pin_dialog(GTK_WINDOW(win), camera_name, wrong_pin, typed_pin);
        end_nested();
        return destroyed || closing ? GM_DLG_CANCEL : r;
    }
    int run_connect_dialog(char typed_id[10], char typed_pin[7]) override {
        if (destroyed || closing) return GM_DLG_CANCEL;
        begin_nested();
        const int r = gm_gtk_run_connect_dialog(GTK_WINDOW(win), typed_id, typed_pin);
        end_nested();
        return destroyed || closing ? GM_DLG_CANCEL : r;
    }

    void begin_nested() { ++nested; }
    void end_nested();
    void end_nested_loops();
    void destroy_when_unwound();
};

namespace {

// One hook for the whole process, not one per window; on_draw calls it after painting in the
// playing state.
gm_gtk_paint_fn g_paint_hook = nullptr;

// Theme padding and minimum sizes could make the widgets larger than the rectangles the core
// computed for them, so they are reduced here.
constexpr const char* kBarCss =
    ".gm-bar button { min-height: 0; min-width: 0; padding: 0; }"
    ".gm-bar combobox button { padding: 0 6px; }"
    ".gm-bar label { padding: 0; }";

struct TimerArg {
    gm_gtk_window* w;
    int id;
};

gboolean on_timer(gpointer data) {
    auto* t = static_cast<TimerArg*>(data);
    // One-shot: the timer is gone before the core acts, so the core may set it again.
    t->w->timers[t->id] = 0;
    gm_ui_timer(&t->w->ui, t->id);
    return G_SOURCE_REMOVE;
}

GtkWidget* icon_button(const char* icon, const char* tip, bool toggle) {
    GtkWidget* b = toggle ? gtk_toggle_button_new() : gtk_button_new();
    gtk_button_set_image(GTK_BUTTON(b), gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(b, tip);
    // Tooltips follow pointer motion. The bar lies in a pass-through overlay, so motion
    // the button's own input window does not take falls through to the drawing area
    // below, and GTK looks for a tooltip there.
    gtk_widget_add_events(b, GDK_POINTER_MOTION_MASK);
    gtk_widget_set_focus_on_click(b, FALSE);
    return b;
}

// Width in device pixels of a text in a widget's own font.
int text_width(GtkWidget* widget, const char* text, int s) {
    PangoLayout* l = gtk_widget_create_pango_layout(widget, text);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(l, &w, &h);
    g_object_unref(l);
    return w * s;
}

void place(GtkWidget* fixed, GtkWidget* child, const gm_irect& r, int s) {
    gtk_fixed_move(GTK_FIXED(fixed), child, r.x / s, r.y / s);
    gtk_widget_set_size_request(child, std::max(1, r.w / s), std::max(1, r.h / s));
}

// Painting ---------------------------------------------------------------------------------

void fill(cairo_t* cr, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

void paint_text(gm_gtk_window* w, cairo_t* cr, const gm_irect& area, const char* text, double sc) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    fill(cr, area.x, area.y, area.w, area.h);
    PangoLayout* layout = gtk_widget_create_pango_layout(w->area, nullptr);
    PangoFontDescription* font = pango_font_description_from_string("Sans");
    // The painter works in device pixels, so the point size follows the scale.
    pango_font_description_set_size(font, static_cast<gint>(10 * sc * PANGO_SCALE));
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    // Plain text, never markup: a camera name is shown exactly as it is.
    pango_layout_set_text(layout, text, -1);
    pango_layout_set_width(layout, gm_video_text_width(area, sc) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    const gm_irect r = gm_video_text_rect(area, th, sc);
    cairo_set_source_rgb(cr, 200 / 255.0, 200 / 255.0, 205 / 255.0);
    cairo_move_to(cr, r.x, r.y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

void paint_picture(gm_gtk_window* w, cairo_t* cr, const gm_irect& area) {
    int fw = 0, fh = 0;
    const uint8_t* pixels = gm_frames_begin_read(&fw, &fh);
    cairo_set_source_rgb(cr, 0, 0, 0);
    if (!pixels) {
        fill(cr, area.x, area.y, area.w, area.h);
        return;
    }
    const gm_irect d = gm_video_dest_rect(area, fw, fh);
    const gm_irect s = gm_video_source_px(w->settings->view, fw, fh);
    // libyuv's box filter shrinks the shown crop to the picture rectangle several times
    // faster than a scaling cairo pattern (and averages instead of skipping pixels); the
    // result is blitted unscaled once the store's lock is released.
    bool scaled = false;
    if (d.w > 0 && d.h > 0 && s.w > 0 && s.h > 0) {
        const size_t need = static_cast<size_t>(d.w) * static_cast<size_t>(d.h) * 4;
        if (w->shown.size() < need) w->shown.resize(need);
        scaled = libyuv::ARGBScale(pixels + (static_cast<size_t>(s.y) * fw + static_cast<size_t>(s.x)) * 4, fw * 4, s.w,
                                   s.h, w->shown.data(), d.w * 4, d.w, d.h, libyuv::kFilterBox) == 0;
    }
    gm_frames_end_read();
    if (scaled) {
        // Little-endian RGB24 is B,G,R,X, the layout of the store's pixels.
        cairo_surface_t* surf =
            cairo_image_surface_create_for_data(w->shown.data(), CAIRO_FORMAT_RGB24, d.w, d.h, d.w * 4);
        if (cairo_surface_status(surf) == CAIRO_STATUS_SUCCESS) {
            cairo_set_source_surface(cr, surf, d.x, d.y);
            cairo_rectangle(cr, d.x, d.y, d.w, d.h);
            cairo_fill(cr);
        }
        cairo_surface_destroy(surf);
    } else {
        fill(cr, d.x, d.y, d.w, d.h);
    }

    cairo_set_source_rgb(cr, 0, 0, 0);
    fill(cr, area.x, area.y, area.w, d.y - area.y);
    fill(cr, area.x, d.y + d.h, area.w, area.y + area.h - (d.y + d.h));
    fill(cr, area.x, d.y, d.x - area.x, d.h);
    fill(cr, d.x + d.w, d.y, area.x + area.w - (d.x + d.w), d.h);
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    const int sc = w->scale();
    int cw = 0, ch = 0;
    w->client_size(&cw, &ch);
    cairo_save(cr);
    cairo_scale(cr, 1.0 / sc, 1.0 / sc);  // the core works in device pixels
    const gm_irect video = gm_ui_video_area(cw, ch, w->ui.dpi);
    gtk_render_background(gtk_widget_get_style_context(w->win), cr, 0, 0, cw, video.y);
    if (video.w > 0 && video.h > 0) {
        char buf[1024];
        const char* text = gm_ui_state_text(&w->ui, buf, sizeof buf);
        if ((text ? text : "") != w->video_text) {
            w->video_text = text ? text : "";
            w->publish("_GM_VIDEO_TEXT", w->video_text);
        }
        if (text)
            paint_text(w, cr, video, text, w->ui.dpi / 96.0);
        else
            paint_picture(w, cr, video);
    }
    cairo_restore(cr);
    gm_frames_painted();
    if (video.w > 0 && video.h > 0 && w->ui.video_state == GM_VS_PLAYING) {
        gm_trace_once("first-paint");
        if (g_paint_hook) g_paint_hook();
    }
    return TRUE;
}

// Input --------------------------------------------------------------------------------------

void show_context_menu(gm_gtk_window* w, GdkEvent* ev) {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* side = gtk_check_menu_item_new_with_mnemonic("Controls on _Right");
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(side), w->menu_checked[GM_MENU_BAR_SIDE]);
    g_signal_connect_swapped(
        side, "activate", G_CALLBACK(+[](gm_gtk_window* self) { gm_ui_menu_command(&self->ui, GM_MENU_BAR_SIDE); }), w);
    GtkWidget* inet = gtk_check_menu_item_new_with_mnemonic("Share over the _Internet");
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(inet), w->menu_checked[GM_MENU_SHARE_INTERNET]);
    g_signal_connect_swapped(
        inet, "activate",
        G_CALLBACK(+[](gm_gtk_window* self) { gm_ui_menu_command(&self->ui, GM_MENU_SHARE_INTERNET); }), w);
    GtkWidget* pin = gtk_menu_item_new_with_mnemonic("New Sharing _PIN");
    g_signal_connect_swapped(
        pin, "activate", G_CALLBACK(+[](gm_gtk_window* self) { gm_ui_menu_command(&self->ui, GM_MENU_NEW_PIN); }), w);
    for (GtkWidget* item : {side, inet, pin}) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), w->win, nullptr);
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                         // Destroy after the activated item's handler has run.
                         g_idle_add_full(
                             G_PRIORITY_LOW,
                             +[](gpointer p) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(p));
                                 return G_SOURCE_REMOVE;
                             },
                             m, nullptr);
                     }),
                     nullptr);
    if (ev) {
        gtk_menu_popup_at_pointer(GTK_MENU(menu), ev);
        return;
    }
    // From the keyboard: at the top left of the video area, the first item selected so
    // that the arrow keys and Return work at once.
    const GdkRectangle at{0, gm_bar_height(w->ui.dpi) / w->scale(), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(w->area), &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    gtk_menu_shell_select_first(GTK_MENU_SHELL(menu), FALSE);
}

// Shift+F10 and the Menu key, wherever the focus is in the window.
gboolean on_popup_menu(GtkWidget*, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    if (w->destroyed || w->closing || !w->area) return FALSE;
    show_context_menu(w, nullptr);
    return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    const int x = w->to_dev(ev->x), y = w->to_dev(ev->y);
    if (ev->button == GDK_BUTTON_SECONDARY && ev->type == GDK_BUTTON_PRESS) {
        show_context_menu(w, reinterpret_cast<GdkEvent*>(ev));
        return TRUE;
    }
    if (ev->button != GDK_BUTTON_PRIMARY) return FALSE;
    if (ev->type == GDK_2BUTTON_PRESS)
        gm_ui_double_click(&w->ui, x, y);
    else if (ev->type == GDK_BUTTON_PRESS)
        gm_ui_mouse_down(&w->ui, x, y);
    return TRUE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer data) {
    if (ev->button == GDK_BUTTON_PRIMARY) gm_ui_mouse_up(&static_cast<gm_gtk_window*>(data)->ui);
    return TRUE;
}

gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
    gm_ui_mouse_up(&static_cast<gm_gtk_window*>(data)->ui);
    return FALSE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* ev, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    const int x = w->to_dev(ev->x), y = w->to_dev(ev->y);
    gm_ui_mouse_move(&w->ui, x, y);
    GdkWindow* gw = gtk_widget_get_window(widget);
    const bool move = w->ui.dragging || gm_ui_cursor_is_move(&w->ui, x, y);
    GdkCursor* cursor = move ? gdk_cursor_new_from_name(gdk_window_get_display(gw), "move") : nullptr;
    gdk_window_set_cursor(gw, cursor);
    if (cursor) g_object_unref(cursor);
    return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* ev, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    double delta = 0;
    if (ev->direction == GDK_SCROLL_UP)
        delta = 120;
    else if (ev->direction == GDK_SCROLL_DOWN)
        delta = -120;
    else if (ev->direction == GDK_SCROLL_SMOOTH)
        delta = -ev->delta_y * 120;
    if (delta != 0) gm_ui_wheel(&w->ui, w->to_dev(ev->x), w->to_dev(ev->y), delta);
    return TRUE;
}

struct AccelArg {
    gm_gtk_window* w;
    int command;
};

gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    auto* a = static_cast<AccelArg*>(data);
    gm_ui_command(&a->w->ui, a->command);
    return TRUE;
}

void add_accelerators(gm_gtk_window* w) {
    w->accel = gtk_accel_group_new();
    for (const gm_accel& a : gm_accelerators) {
        std::vector<guint> keys;
        switch (a.key) {
        case GM_KEY_T: keys = {GDK_KEY_t}; break;
        case GM_KEY_PLUS: keys = {GDK_KEY_equal, GDK_KEY_plus}; break;
        case GM_KEY_KP_ADD: keys = {GDK_KEY_KP_Add}; break;
        case GM_KEY_MINUS: keys = {GDK_KEY_minus}; break;
        case GM_KEY_KP_SUBTRACT: keys = {GDK_KEY_KP_Subtract}; break;
        case GM_KEY_0: keys = {GDK_KEY_0}; break;
        case GM_KEY_KP_0: keys = {GDK_KEY_KP_0, GDK_KEY_KP_Insert}; break;
        }
        const auto mods = static_cast<GdkModifierType>(GDK_CONTROL_MASK | (a.shift ? GDK_SHIFT_MASK : 0));
        for (guint k : keys) {
            GClosure* c = g_cclosure_new(G_CALLBACK(on_accel), new AccelArg{w, a.command},
                                         [](gpointer p, GClosure*) { delete static_cast<AccelArg*>(p); });
            gtk_accel_group_connect(w->accel, k, mods, GTK_ACCEL_VISIBLE, c);
        }
    }
    gtk_window_add_accel_group(GTK_WINDOW(w->win), w->accel);
}

// Window life --------------------------------------------------------------------------------

void try_refit(gm_gtk_window* w) {
    if (!w->refit_pending || w->destroyed) return;
    int ww = 0, wh = 0;
    gtk_window_get_size(GTK_WINDOW(w->win), &ww, &wh);
    const bool laid_out =
        gtk_widget_get_allocated_width(w->area) == ww && gtk_widget_get_allocated_height(w->area) == wh;
    // Bounded: with client-side decorations the two never agree.
    if (!laid_out && ++w->refit_tries < 25) {
        g_timeout_add(
            20,
            +[](gpointer p) -> gboolean {
                try_refit(static_cast<gm_gtk_window*>(p));
                return G_SOURCE_REMOVE;
            },
            w);
        return;
    }
    w->refit_pending = false;
    gm_ui_placed(&w->ui);
}

void fix_placement(gm_gtk_window* w) {
    if (!w->placement_pending) return;
    GdkWindow* gw = gtk_widget_get_window(w->win);
    if (!gw) return;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(w->win), &cw, &ch);
    const int s = w->scale();
    const int frame_w = std::max(0, frame.width * s - cw * s);
    const int frame_h = std::max(0, frame.height * s - ch * s);
    w->placement_pending = 0;
    // The frame's size is known only now that the window manager has framed the window.
    if (w->placement_saved) {
        w->refit_w = std::max(1, (w->placement.w - frame_w) / s);
        w->refit_h = std::max(1, (w->placement.h - frame_h) / s);
        gtk_window_resize(GTK_WINDOW(w->win), w->refit_w, w->refit_h);
        gtk_window_move(GTK_WINDOW(w->win), w->placement.x / s, w->placement.y / s);
    } else {
        gtk_window_move(GTK_WINDOW(w->win), (w->placement.x - frame_w / 2) / s, (w->placement.y - frame_h / 2) / s);
    }
    w->refit_pending = true;
    // Should the window manager change the size asked for, a second later all the same.
    g_timeout_add(
        1000,
        +[](gpointer p) -> gboolean {
            auto* self = static_cast<gm_gtk_window*>(p);
            self->refit_w = self->refit_h = 0;
            try_refit(self);
            return G_SOURCE_REMOVE;
        },
        w);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    if (!w->placement_pending) gm_ui_remember_window(&w->ui);
    if (w->refit_pending && (w->refit_w == 0 || (ev->width == w->refit_w && ev->height == w->refit_h))) {
        w->refit_w = w->refit_h = 0;
        // After GTK's own handling of this configure, which comes later in this emission.
        g_idle_add(
            +[](gpointer p) -> gboolean {
                try_refit(static_cast<gm_gtk_window*>(p));
                return G_SOURCE_REMOVE;
            },
            w);
    }
    return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    // Frame extents arrive with the first configure after the map; wait for them briefly.
    g_timeout_add(
        100,
        +[](gpointer p) -> gboolean {
            fix_placement(static_cast<gm_gtk_window*>(p));
            return G_SOURCE_REMOVE;
        },
        w);
    return FALSE;
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    int cw = 0, ch = 0;
    w->client_size(&cw, &ch);
    if (cw == w->last_w && ch == w->last_h) return;
    w->last_w = cw;
    w->last_h = ch;
    gm_ui_size_changed(&w->ui);
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    gm_ui_dpi_changed(&w->ui, 96 * w->scale());
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    if (w->destroyed) return;
    w->destroyed = true;
    gm_ui_destroy(&w->ui);
    for (guint& t : w->timers)
        if (t) {
            g_source_remove(t);
            t = 0;
        }
    gm_frames_set_window(nullptr);
    w->area = nullptr;
}

void on_command(GtkWidget* widget, gpointer data) {
    const int cmd = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "gm-command"));
    gm_ui_command(&static_cast<gm_gtk_window*>(data)->ui, cmd);
}

// GtkComboBox says "changed" only when another row becomes active, but choosing the
// row already shown must reach the core too (it restarts a source that failed). The
// list's menu reports every choice; one that brought no "changed" is that row again.
void on_combo_menu_activate(GtkWidget*, gchar*, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    if (!w->combo_changed_in_popup && !w->destroyed) gm_ui_command(&w->ui, GM_ID_CAMERA_COMBO);
    w->combo_changed_in_popup = true;  // one choice per opening
}

void on_combo_popup(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    gboolean shown = FALSE;
    g_object_get(w->combo, "popup-shown", &shown, nullptr);
    if (!shown) return;
    w->combo_changed_in_popup = false;
    // The menu is the combo's own and may be rebuilt (a theme asking for a list instead):
    // hooked on each opening, once per menu. A list popup has no such signal; it then
    // behaves as GTK does.
    AtkObject* acc = gtk_combo_box_get_popup_accessible(GTK_COMBO_BOX(w->combo));
    GtkWidget* menu = acc && GTK_IS_ACCESSIBLE(acc) ? gtk_accessible_get_widget(GTK_ACCESSIBLE(acc)) : nullptr;
    if (!menu || g_object_get_data(G_OBJECT(menu), "gm-hooked")) return;
    if (!g_signal_lookup("menu-activate", G_OBJECT_TYPE(menu))) return;
    g_signal_connect(menu, "menu-activate", G_CALLBACK(on_combo_menu_activate), w);
    g_object_set_data(G_OBJECT(menu), "gm-hooked", GINT_TO_POINTER(1));
}

// The controls as GTK placed them, which is where a minimum size larger than the slot
// shows: one line "name x y w h" per visible control, in client device pixels.
void on_bar_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* w = static_cast<gm_gtk_window*>(data);
    if (w->destroyed) return;
    const struct {
        const char* name;
        GtkWidget* widget;
    } controls[] = {{"list", w->combo},          {"zoom_out", w->zoom_out}, {"zoom_label", w->zoom_label},
                    {"zoom_in", w->zoom_in},     {"on_top", w->on_top},     {"share", w->share},
                    {"pin_label", w->pin_label}, {"new_pin", w->new_pin},   {"action", w->action}};
    const int s = w->scale();
    std::string text;
    for (const auto& c : controls) {
        if (!gtk_widget_get_visible(c.widget)) continue;
        GtkAllocation a{};
        gtk_widget_get_allocation(c.widget, &a);
        char line[96];
        std::snprintf(line, sizeof line, "%s%s %d %d %d %d", text.empty() ? "" : "\n", c.name, a.x * s, a.y * s,
                      a.width * s, a.height * s);
        text += line;
    }
    if (text == w->bar_rects) return;
    w->bar_rects = text;
    w->publish("_GM_BAR_RECTS", text);
}

gulong connect_command(GtkWidget* b, gm_gtk_window* w, int id) {
    g_object_set_data(G_OBJECT(b), "gm-command", GINT_TO_POINTER(id));
    return g_signal_connect(b, "clicked", G_CALLBACK(on_command), w);
}

void build_bar(gm_gtk_window* w) {
    w->fixed = gtk_fixed_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(w->fixed), "gm-bar");
    w->combo = gtk_combo_box_text_new();
    gtk_widget_set_focus_on_click(w->combo, FALSE);
    // A long camera or peer name is shortened with an ellipsis; unshortened, the list asks
    // for its whole text width and runs under the buttons beside it.
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(w->combo));
    for (GList* c = cells; c; c = c->next) g_object_set(c->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    g_list_free(cells);
    w->zoom_out = icon_button("zoom-out-symbolic", "Zoom out (Ctrl+\xE2\x88\x92)", false);
    w->zoom_label = gtk_label_new("100%");
    w->zoom_in = icon_button("zoom-in-symbolic", "Zoom in (Ctrl++)", false);
    w->on_top = icon_button("view-pin-symbolic", "Always on top (Ctrl+T)", true);
    w->share =
        icon_button("emblem-shared-symbolic", "Share this camera: on this network, or over the internet by ID", true);
    w->pin_label = gtk_label_new("");
    w->new_pin = icon_button("view-refresh-symbolic", "New PIN: everyone watching has to type the new one", false);
    w->action = gtk_button_new_with_label("Open Camera Settings");
    for (GtkWidget* c :
         {w->combo, w->zoom_out, w->zoom_label, w->zoom_in, w->on_top, w->share, w->pin_label, w->new_pin, w->action})
        gtk_fixed_put(GTK_FIXED(w->fixed), c, 0, 0);

    connect_command(w->zoom_out, w, GM_ID_ZOOM_OUT);
    connect_command(w->zoom_in, w, GM_ID_ZOOM_IN);
    w->on_top_clicked = connect_command(w->on_top, w, GM_ID_ON_TOP);
    connect_command(w->action, w, GM_ID_ACTION);
    w->share_clicked = connect_command(w->share, w, GM_ID_SHARE);
    connect_command(w->new_pin, w, GM_ID_NEW_PIN);
    w->combo_changed = g_signal_connect(w->combo, "changed", G_CALLBACK(+[](GtkComboBox*, gpointer p) {
                                            auto* self = static_cast<gm_gtk_window*>(p);
                                            self->combo_changed_in_popup = true;
                                            gm_ui_command(&self->ui, GM_ID_CAMERA_COMBO);
                                        }),
                                        w);
    g_signal_connect(w->combo, "notify::popup-shown", G_CALLBACK(on_combo_popup), w);
    g_signal_connect_after(w->fixed, "size-allocate", G_CALLBACK(on_bar_allocated), w);
    // A desktop font changed while running (text scaling, Xft.dpi): the slots follow.
    g_signal_connect(w->zoom_label, "style-updated", G_CALLBACK(+[](GtkWidget* label, gpointer p) {
                         auto* self = static_cast<gm_gtk_window*>(p);
                         if (self->destroyed || !self->ui.ws || self->zoom_text_w < 0) return;
                         if (text_width(label, "2000%", self->scale()) != self->zoom_text_w)
                             gm_ui_size_changed(&self->ui);
                     }),
                     w);
}

}  // namespace

// gm_winsys on GTK ----------------------------------------------------------------------------

void gm_gtk_window::set_timer(int id, int ms) {
    if (id < 0 || id >= GM_TIMER_COUNT || destroyed) return;
    kill_timer(id);
    auto* arg = new TimerArg{this, id};
    timers[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), on_timer, arg,
                                    [](gpointer p) { delete static_cast<TimerArg*>(p); });
}

void gm_gtk_window::kill_timer(int id) {
    if (id < 0 || id >= GM_TIMER_COUNT || !timers[id]) return;
    g_source_remove(timers[id]);
    timers[id] = 0;
}

void gm_gtk_window::invalidate_video() {
    if (!area) return;
    int cw = 0, ch = 0;
    client_size(&cw, &ch);
    const gm_irect v = gm_ui_video_area(cw, ch, ui.dpi);
    const int s = scale();
    gtk_widget_queue_draw_area(area, v.x / s, v.y / s, (v.w + s - 1) / s, (v.h + s - 1) / s);
}

void gm_gtk_window::client_size(int* w, int* h) {
    int lw = 0, lh = 0;
    if (area && gtk_widget_get_realized(area)) {
        lw = gtk_widget_get_allocated_width(area);
        lh = gtk_widget_get_allocated_height(area);
    } else {
        gtk_window_get_size(GTK_WINDOW(win), &lw, &lh);
    }
    *w = lw * scale();
    *h = lh * scale();
}

int gm_gtk_window::outer_rect(gm_irect* r) {
    GdkWindow* gw = win ? gtk_widget_get_window(win) : nullptr;
    if (!gw || !gtk_widget_get_mapped(win) || maximized_or_minimized()) return 0;
    GdkRectangle f{};
    gdk_window_get_frame_extents(gw, &f);
    const int s = scale();
    *r = {f.x * s, f.y * s, f.width * s, f.height * s};
    return 1;
}

int gm_gtk_window::maximized_or_minimized() {
    GdkWindow* gw = win ? gtk_widget_get_window(win) : nullptr;
    if (!gw) return 0;
    const GdkWindowState st = gdk_window_get_state(gw);
    return (st & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
}

int gm_gtk_window::work_area(gm_irect* r) {
    GdkWindow* gw = win ? gtk_widget_get_window(win) : nullptr;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    if (!m) m = gdk_display_get_primary_monitor(display);
    if (!m) return 0;
    GdkRectangle a{};
    gdk_monitor_get_workarea(m, &a);
    if (a.width <= 0 || a.height <= 0) return 0;
    const int s = scale();
    *r = {a.x * s, a.y * s, a.width * s, a.height * s};
    return 1;
}

void gm_gtk_window::set_size_hints(int dpi, int frame_w, int frame_h) {
    if (frame_w < 1 || frame_h < 1) {
        frame_w = 16;
        frame_h = 9;
    }
    const int s = scale();
    int mw = 0, mh = 0;
    gm_ui_min_client(dpi, &mw, &mh);
    GdkGeometry g{};
    g.min_width = mw / s;
    g.min_height = mh / s;
    g.base_width = 0;
    g.base_height = gm_bar_height(dpi) / s;
    g.min_aspect = g.max_aspect = static_cast<double>(frame_w) / frame_h;
    gtk_window_set_geometry_hints(
        GTK_WINDOW(win), nullptr, &g,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_BASE_SIZE | GDK_HINT_ASPECT));
}

void gm_gtk_window::bar_layout(int dpi, int right_side) {
    int cw = 0, ch = 0;
    client_size(&cw, &ch);
    const int s = scale();
    gm_bar_measure m{};
    m.pin_label_shown = pin_shown;
    if (pin_shown) m.label_text_w = text_width(pin_label, gtk_label_get_text(GTK_LABEL(pin_label)), s);
    // The widest the label gets (zoom 20), so that the bar stays put while zooming.
    m.zoom_text_w = zoom_text_w = text_width(zoom_label, "2000%", s);
    // The list's own sizes, not the slot it was given last time.
    gtk_widget_set_size_request(combo, -1, -1);
    int list_min_w = 0, list_min_h = 0;
    gtk_widget_get_preferred_width(combo, &list_min_w, nullptr);
    gtk_widget_get_preferred_height(combo, &list_min_h, nullptr);
    m.list_min_w = list_min_w * s;
    m.list_h = list_min_h * s;
    const gm_bar_geometry g = gm_bar_compute(cw, dpi, right_side, m);
    place(fixed, combo, g.list, s);
    place(fixed, zoom_out, g.zoom_out, s);
    place(fixed, zoom_label, g.zoom_label, s);
    place(fixed, zoom_in, g.zoom_in, s);
    place(fixed, on_top, g.on_top, s);
    place(fixed, share, g.share, s);
    if (g.pin_shown) {
        place(fixed, pin_label, g.pin_label, s);
        place(fixed, new_pin, g.new_pin, s);
    }
    gtk_widget_set_visible(pin_label, g.pin_shown);
    gtk_widget_set_visible(new_pin, g.pin_shown);
}

void gm_gtk_window::bar_set_cameras(const char* const* labels, int count, int selected, const char* disconnected) {
    g_signal_handler_block(combo, combo_changed);
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(combo));
    std::string lines;
    for (int i = 0; i < count; ++i) {
        const char* text = g_utf8_validate(labels[i], -1, nullptr) ? labels[i] : "";
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), text);
        if (i) lines += '\n';
        lines += text;
    }
    camera_entries = count;
    has_disconnected = disconnected != nullptr;
    if (disconnected) {
        std::string text = g_utf8_validate(disconnected, -1, nullptr) ? disconnected : "";
        text += " (disconnected)";
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), text.c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(combo), count);
        lines += '\n' + text;
    } else {
        gtk_combo_box_set_active(GTK_COMBO_BOX(combo), selected >= 0 && selected < count ? selected : -1);
    }
    g_signal_handler_unblock(combo, combo_changed);
    camera_list = lines;
    publish("_GM_CAMERA_LIST", camera_list);
}

int gm_gtk_window::bar_selected_camera() {
    const int i = gtk_combo_box_get_active(GTK_COMBO_BOX(combo));
    return i >= 0 && i < camera_entries ? i : -1;
}

void gm_gtk_window::bar_set_zoom_percent(int percent) {
    char text[16];
    std::snprintf(text, sizeof text, "%d%%", percent);
    gtk_label_set_text(GTK_LABEL(zoom_label), text);
}

void gm_gtk_window::bar_set_on_top(int on) {
    g_signal_handler_block(on_top, on_top_clicked);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(on_top), on != 0);
    g_signal_handler_unblock(on_top, on_top_clicked);
}

void gm_gtk_window::bar_set_action(const char* text, int show) {
    gtk_button_set_label(GTK_BUTTON(action), text);
    int cw = 0, ch = 0;
    client_size(&cw, &ch);
    place(fixed, action, gm_bar_action_rect(gm_ui_video_area(cw, ch, ui.dpi), ui.dpi), scale());
    gtk_widget_set_visible(action, show != 0);
}

int gm_gtk_window::has_privacy_settings() {
    gchar* path = g_find_program_in_path("gnome-control-center");
    const int found = path != nullptr;
    g_free(path);
    return found;
}

void gm_gtk_window::open_privacy_settings() {
    // A fixed argument vector, no shell: nothing from outside reaches the command.
    const gchar* argv[] = {"gnome-control-center", "camera", nullptr};
    g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

void gm_gtk_window::publish(const char* name, const std::string& text) {
    GdkWindow* gw = win ? gtk_widget_get_window(win) : nullptr;
    if (!gw) return;
    gdk_property_change(gw, gdk_atom_intern(name, FALSE), gdk_atom_intern("UTF8_STRING", FALSE), 8,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(text.data()),
                        static_cast<gint>(text.size()));
}

void gm_gtk_window::bar_set_share(int checked, int label_shown, const char* label) {
    if (destroyed) return;  // a menu or box whose loop outlived the window
    // The core owns the check state: a click must not toggle it behind the core's back.
    g_signal_handler_block(share, share_clicked);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(share), checked != 0);
    g_signal_handler_unblock(share, share_clicked);
    pin_shown = label_shown != 0;
    const char* text = g_utf8_validate(label, -1, nullptr) ? label : "";
    gtk_label_set_text(GTK_LABEL(pin_label), text);
    share_label = label_shown ? text : "";
    publish("_GM_SHARE_LABEL", share_label);
}

namespace {

struct MenuRun {
    GMainLoop* loop = nullptr;
    int result = 0;
};

GtkWidget* menu_item(GtkWidget* menu, const char* mnemonic, int checked, MenuRun* run, int result) {
    GtkWidget* item;
    if (checked >= 0) {
        item = gtk_check_menu_item_new_with_mnemonic(mnemonic);
        gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked != 0);
    } else {
        item = gtk_menu_item_new_with_mnemonic(mnemonic);
    }
    // Connected after the check state is set, which itself activates the item.
    g_object_set_data(G_OBJECT(item), "gm-result", GINT_TO_POINTER(result));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkWidget* it, gpointer p) {
                         auto* r = static_cast<MenuRun*>(p);
                         if (!r->result) r->result = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(it), "gm-result"));
                     }),
                     run);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

}  // namespace

int gm_gtk_window::share_menu(const char* const* info, int info_count, int mode, int new_pin_enabled) {
    if (destroyed) return 0;
    MenuRun run;
    GtkWidget* menu = gtk_menu_new();
    std::string lines;
    for (int i = 0; i < info_count; ++i) {
        const char* text = g_utf8_validate(info[i], -1, nullptr) ? info[i] : "";
        GtkWidget* line = gtk_menu_item_new_with_label(text);
        gtk_widget_set_sensitive(line, FALSE);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), line);
        if (i) lines += '\n';
        lines += text;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    menu_item(menu, "Don\xE2\x80\x99t share", mode == 0, &run, 1);
    menu_item(menu, "Share on this _network", mode == 1, &run, 2);
    menu_item(menu, "Share on this network and over the _internet (ID)", mode == 2, &run, 3);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    GtkWidget* pin = menu_item(menu, "New _PIN", -1, &run, 4);
    gtk_widget_set_sensitive(pin, new_pin_enabled != 0);
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), win, nullptr);
    publish("_GM_SHARE_MENU", lines);

    run.loop = g_main_loop_new(nullptr, FALSE);
    // Deactivation comes before the chosen item's activation: quit once that has run.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         g_idle_add_full(
                             G_PRIORITY_LOW,
                             +[](gpointer q) -> gboolean {
                                 g_main_loop_quit(static_cast<GMainLoop*>(q));
                                 return G_SOURCE_REMOVE;
                             },
                             p, nullptr);
                     }),
                     run.loop);
    gtk_menu_popup_at_widget(GTK_MENU(menu), share, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    if (gtk_widget_get_visible(menu)) {
        begin_nested();
        menu_loops.push_back(run.loop);
        g_main_loop_run(run.loop);
        std::erase(menu_loops, run.loop);
        end_nested();
    }
    g_main_loop_unref(run.loop);
    gtk_widget_destroy(menu);
    // Closed while the menu was open: nothing chosen counts any more.
    return destroyed || closing ? 0 : run.result;
}

void gm_gtk_window::message_box(const char* text) {
    if (destroyed || closing) return;
    GtkWidget* box =
        gtk_message_dialog_new(GTK_WINDOW(win), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text);
    gtk_window_set_title(GTK_WINDOW(box), "Glimmora");
    begin_nested();
    gtk_dialog_run(GTK_DIALOG(box));
    end_nested();
    gtk_widget_destroy(box);
}

// Closing ------------------------------------------------------------------------------------

void gm_gtk_window::end_nested() {
    if (--nested == 0 && closing) destroy_when_unwound();
}

// Every menu and dialog over the window ends as if cancelled; the core sees the usual
// "nothing chosen" and returns. Dialogs are found as the transient windows of this one.
void gm_gtk_window::end_nested_loops() {
    for (GMainLoop* loop : menu_loops) g_main_loop_quit(loop);
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next) {
        auto* top = GTK_WINDOW(t->data);
        if (GTK_IS_DIALOG(top) && gtk_window_get_transient_for(top) == GTK_WINDOW(win))
            gtk_dialog_response(GTK_DIALOG(top), GTK_RESPONSE_DELETE_EVENT);
    }
    g_list_free(tops);
}

// From an idle callback, so that the destroy runs from the main loop once the core code
// that opened a menu or dialog has returned; never under a core function.
void gm_gtk_window::destroy_when_unwound() {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer p) -> gboolean {
            auto* self = static_cast<gm_gtk_window*>(p);
            // A loop still running ends later and schedules this again.
            if (self->nested == 0 && !self->destroyed) gtk_widget_destroy(self->win);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

// Public --------------------------------------------------------------------------------------

gm_gtk_window* gm_gtk_window_new(GtkApplication* app, gm_settings* settings, gm_ui_capture* capture,
                                 gm_ui_remote* remote, gm_window queue, gm_ui_share* share) {
    gm_trace_once("toolkit-up");
    auto* w = new gm_gtk_window;
    w->settings = settings;
    w->queue = queue;
    w->win = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(w->win), "Glimmora");
    static const bool icon_registered = (gm_icon_register_resource(), true);
    (void)icon_registered;
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource_at_scale("/io/github/glimmora/Glimmora/glimmora.svg", 128, 128,
                                                                TRUE, nullptr)) {
        gtk_window_set_icon(GTK_WINDOW(w->win), icon);
        g_object_unref(icon);
    } else {
        gtk_window_set_icon_name(GTK_WINDOW(w->win), "glimmora");
    }
    gtk_widget_set_app_paintable(w->win, TRUE);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kBarCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* overlay = gtk_overlay_new();
    w->area = gtk_drawing_area_new();
    gtk_widget_set_can_focus(w->area, TRUE);
    gtk_widget_add_events(w->area,
                          GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK);
    gtk_container_add(GTK_CONTAINER(overlay), w->area);
    build_bar(w);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w->fixed);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), w->fixed, TRUE);
    gtk_container_add(GTK_CONTAINER(w->win), overlay);

    const int dpi = 96 * std::max(1, gtk_widget_get_scale_factor(w->win));
    gm_ui_init(&w->ui, settings, w, capture, remote, queue, dpi);
    w->ui.share = share;

    // Placement: the saved rectangle when its top middle is on a monitor, else centred.
    GdkDisplay* display = gdk_display_get_default();
    std::vector<gm_irect> monitors;
    const int s = w->scale();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle g{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
        monitors.push_back({g.x * s, g.y * s, g.width * s, g.height * s});
    }
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
    GdkRectangle work{0, 0, 640, 396};
    if (primary) gdk_monitor_get_workarea(primary, &work);
    gm_placement_in in{};
    in.saved_valid = settings->window_valid;
    in.saved = {settings->window_x, settings->window_y, settings->window_w, settings->window_h};
    in.monitors = monitors.data();
    in.monitor_count = static_cast<int>(monitors.size());
    in.work = {work.x * s, work.y * s, work.width * s, work.height * s};
    in.dpi = dpi;
    w->placement_saved = gm_ui_place_window(in, &w->placement);
    // The frame is not known before the window is mapped; the map corrects for it.
    gtk_window_set_default_size(GTK_WINDOW(w->win), std::max(1, w->placement.w / s), std::max(1, w->placement.h / s));
    gtk_window_move(GTK_WINDOW(w->win), w->placement.x / s, w->placement.y / s);

    g_signal_connect(w->area, "draw", G_CALLBACK(on_draw), w);
    g_signal_connect(w->area, "button-press-event", G_CALLBACK(on_button_press), w);
    g_signal_connect(w->area, "button-release-event", G_CALLBACK(on_button_release), w);
    g_signal_connect(w->area, "motion-notify-event", G_CALLBACK(on_motion), w);
    g_signal_connect(w->area, "scroll-event", G_CALLBACK(on_scroll), w);
    g_signal_connect(w->area, "grab-broken-event", G_CALLBACK(on_grab_broken), w);
    g_signal_connect(w->area, "size-allocate", G_CALLBACK(on_size_allocate), w);
    g_signal_connect(w->win, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect(w->win, "map-event", G_CALLBACK(on_map), w);
    g_signal_connect(w->win, "notify::scale-factor", G_CALLBACK(on_scale_changed), w);
    g_signal_connect(w->win, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(w->win, "popup-menu", G_CALLBACK(on_popup_menu), w);
    // The label and the list made before the window existed are published once it does.
    g_signal_connect(w->win, "realize", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         auto* self = static_cast<gm_gtk_window*>(p);
                         self->publish("_GM_SHARE_LABEL", self->share_label);
                         self->publish("_GM_CAMERA_LIST", self->camera_list);
                         self->publish("_GM_BAR_RECTS", self->bar_rects);
                     }),
                     w);
    add_accelerators(w);

    gtk_widget_show_all(overlay);
    gm_ui_create(&w->ui);  // hides what the state does not show
    gtk_widget_show(w->win);
    return w;
}

void gm_gtk_window_set_paint_hook(gm_gtk_paint_fn fn) { g_paint_hook = fn; }

GtkWindow* gm_gtk_window_widget(gm_gtk_window* w) { return GTK_WINDOW(w->win); }

void gm_gtk_window_drain(gm_gtk_window* w) {
    // A bounded batch: what is left keeps the queue's fd readable, so the main loop comes
    // back for it after it has looked at input and the other sources.
    constexpr int kBatch = 32;
    gm_msg m{};
    for (int i = 0; i < kBatch && !w->destroyed && gm_msgq_take(w->queue, &m); ++i) gm_ui_handle_message(&w->ui, m);
}

void gm_gtk_window_close(gm_gtk_window* w) {
    if (w->destroyed) return;
    if (!w->closing) {
        w->closing = true;
        // With a menu or dialog to end first, saved now, whatever happens next; otherwise
        // the destroy just below saves, and a second save would only add fsync time.
        if (w->nested > 0) gm_ui_end_session(&w->ui);
    }
    // Again for each request: a loop that came up meanwhile ends too.
    w->end_nested_loops();
    if (w->nested == 0) w->destroy_when_unwound();
}

#include "app/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

int gm_muldiv(int n, int num, int den) {
    if (den == 0) return 0;
    int64_t p = static_cast<int64_t>(n) * num;
    int64_t d = den;
    if (d < 0) {
        p = -p;
        d = -d;
    }
    return static_cast<int>(p >= 0 ? (p + d / 2) / d : -((-p + d / 2) / d));
}

int gm_bar_height(int dpi) { return gm_scale(36, dpi); }

gm_bar_geometry gm_bar_compute(int client_w, int dpi, int right_side, const gm_bar_measure& m) {
    const int margin = gm_scale(6, dpi), gap = gm_scale(4, dpi), button = gm_scale(28, dpi);
    const int zoom_w = std::max(gm_scale(52, dpi), m.zoom_text_w + gm_scale(4, dpi));
    const int bar = gm_bar_height(dpi);
    const int list_h = m.list_h;
    gm_bar_geometry g{};

    int rest = 4 * (button + gap) + zoom_w;
    int label_w = 0;
    if (m.pin_label_shown) {
        label_w = m.label_text_w + gm_scale(4, dpi);
        rest += label_w + 2 * gap + button;
    }
    int list_w = client_w - 2 * margin - rest;
    list_w = std::min(list_w, gm_scale(220, dpi));
    list_w = std::max(list_w, std::max(gm_scale(80, dpi), m.list_min_w));
    int left = margin;
    if (right_side) left = std::max(margin, client_w - margin - list_w - rest);

    g.list = {left, (bar - list_h) / 2, list_w, list_h};
    const int y = (bar - button) / 2;
    int x = left + list_w + 2 * gap;
    g.zoom_out = {x, y, button, button};
    x += button;
    g.zoom_label = {x, y, zoom_w, button};
    x += zoom_w;
    g.zoom_in = {x, y, button, button};
    x += button + gap;
    g.on_top = {x, y, button, button};
    x += button + gap;
    g.share = {x, y, button, button};
    x += button + gap;
    g.pin_shown = label_w != 0;
    if (g.pin_shown) {
        g.pin_label = {x, y, label_w, button};
        x += label_w + gap;
        g.new_pin = {x, y, button, button};
    }
    return g;
}

gm_irect gm_bar_action_rect(const gm_irect& video, int dpi) {
    const int w = gm_scale(190, dpi), h = gm_scale(30, dpi);
    return {video.x + (video.w - w) / 2, video.y + video.h / 2 + gm_scale(8, dpi), w, h};
}

void gm_ui_min_client(int dpi, int* w, int* h) {
    const int min_w = gm_scale(320, dpi);
    *w = min_w;
    *h = gm_bar_height(dpi) + 9 * min_w / 16;
}

int gm_ui_fit_client_height(int client_w, int frame_w, int frame_h, int dpi) {
    if (frame_w < 1 || frame_h < 1) {
        frame_w = 16;
        frame_h = 9;
    }
    const double vh = static_cast<double>(client_w) * frame_h / frame_w;
    return static_cast<int>(std::lround(vh)) + gm_bar_height(dpi);
}

gm_fit_out gm_ui_fit_window(const gm_fit_in& in) {
    int pw = in.frame_w, ph = in.frame_h;
    if (pw < 1 || ph < 1) {
        pw = 16;
        ph = 9;
    }
    const int bar = gm_bar_height(in.dpi);
    int min_w = 0, min_h = 0;
    gm_ui_min_client(in.dpi, &min_w, &min_h);
    const int deco_w = in.have_outer ? std::max(0, in.outer.w - in.client_w) : 0;
    const int deco_h = in.have_outer ? std::max(0, in.outer.h - in.client_h) : 0;

    int cw = std::max(in.client_w, min_w);
    int ch = gm_ui_fit_client_height(cw, pw, ph, in.dpi);
    if (in.have_work) {
        const int max_w = std::max(min_w, in.work.w - deco_w);
        const int max_h = std::max(min_h, in.work.h - deco_h);
        if (cw > max_w) {
            cw = max_w;
            ch = gm_ui_fit_client_height(cw, pw, ph, in.dpi);
        }
        if (ch > max_h) {
            // Too tall: narrower at the same aspect, as far as the smallest width allows.
            const double w = static_cast<double>(max_h - bar) * pw / ph;
            cw = std::max(min_w, static_cast<int>(std::floor(w)));
            ch = std::min(max_h, gm_ui_fit_client_height(cw, pw, ph, in.dpi));
        }
    }
    ch = std::max(ch, min_h);

    gm_fit_out out{cw, ch, 0, 0, 0, pw, ph};
    // A picture too tall (or wide) for the work area even at the smallest width: the window
    // manager keeps the area's own shape, and the painter letterboxes the picture in it.
    if (ch != gm_ui_fit_client_height(cw, pw, ph, in.dpi)) {
        out.aspect_w = cw;
        out.aspect_h = std::max(1, ch - bar);
    }
    if (in.have_outer && in.have_work) {
        const int64_t right = static_cast<int64_t>(in.work.x) + in.work.w;
        const int64_t bottom = static_cast<int64_t>(in.work.y) + in.work.h;
        int64_t x = in.outer.x, y = in.outer.y;
        // Pulled back only past the far edges: a window the user left hanging over the
        // near ones stays where it is.
        if (x + cw + deco_w > right) x = std::max<int64_t>(right - cw - deco_w, in.work.x);
        if (y + ch + deco_h > bottom) y = std::max<int64_t>(bottom - ch - deco_h, in.work.y);
        if (x != in.outer.x || y != in.outer.y) {
            out.move = 1;
            out.x = static_cast<int>(x);
            out.y = static_cast<int>(y);
        }
    }
    return out;
}

int gm_ui_place_window(const gm_placement_in& in, gm_irect* outer) {
    if (in.saved_valid) {
        // Widen before adding: a hostile settings file may hold values near INT_MAX.
        const int64_t px = static_cast<int64_t>(in.saved.x) + in.saved.w / 2;
        const int64_t py = in.saved.y;
        for (int i = 0; i < in.monitor_count; ++i) {
            const gm_irect& m = in.monitors[i];
            if (px >= m.x && px < static_cast<int64_t>(m.x) + m.w && py >= m.y &&
                py < static_cast<int64_t>(m.y) + m.h) {
                *outer = in.saved;
                return 1;
            }
        }
    }
    const int w = gm_scale(640, in.dpi) + in.frame_w;
    const int h = gm_scale(360, in.dpi) + gm_scale(36, in.dpi) + in.frame_h;
    *outer = {in.work.x + (in.work.w - w) / 2, in.work.y + (in.work.h - h) / 2, w, h};
    return 0;
}

gm_irect gm_ui_video_area(int client_w, int client_h, int dpi) {
    const int top = std::min(gm_bar_height(dpi), std::max(client_h, 0));
    return {0, top, client_w, std::max(client_h, 0) - top};
}

gm_irect gm_video_dest_rect(const gm_irect& area, int w, int h) {
    if (w <= 0 || h <= 0 || area.w <= 0 || area.h <= 0) return area;
    const gm_frect f = gm_fit_rect(w, h, area.w, area.h);
    return {area.x + static_cast<int>(std::lround(f.x)), area.y + static_cast<int>(std::lround(f.y)),
            static_cast<int>(std::lround(f.w)), static_cast<int>(std::lround(f.h))};
}

gm_irect gm_video_source_px(const gm_view& view, int w, int h) {
    const gm_frect s = gm_view_source_rect(&view);
    const int sw = std::max(1, static_cast<int>(std::lround(w * s.w)));
    const int sh = std::max(1, static_cast<int>(std::lround(h * s.h)));
    int sx = static_cast<int>(std::lround(w * s.x));
    int sy = static_cast<int>(std::lround(h * s.y));
    sx = std::max(0, std::min(sx, w - sw));
    sy = std::max(0, std::min(sy, h - sh));
    return {sx, sy, sw, sh};
}

int gm_irect_contains(const gm_irect& r, int x, int y) {
    return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h;
}

int gm_video_text_width(const gm_irect& area, double scale) {
    return std::max(0, area.w - 2 * static_cast<int>(24 * scale));
}

gm_irect gm_video_text_rect(const gm_irect& area, int text_h, double scale) {
    const int side = static_cast<int>(24 * scale);
    const int bottom = area.y + area.h / 2 - static_cast<int>(8 * scale);
    return {area.x + side, bottom - text_h, std::max(0, area.w - 2 * side), text_h};
}

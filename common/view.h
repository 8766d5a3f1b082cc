#pragma once
// The view record: the digital zoom and pan the window shows and the settings keep.
// Reset and clamp live here because every holder of the record keeps it valid; the
// rest of the view arithmetic stays with the window (app/view.h).

// Picture fractions: a clamped view keeps 1 <= zoom <= 20 and each centre within
// 0.5/zoom .. 1 - 0.5/zoom, so the visible part never leaves the picture.
struct gm_view {
    double zoom;
    double center_x;
    double center_y;
};

constexpr double GM_VIEW_MAX_ZOOM = 20.0;

// Either pixels relative to an area's top-left corner or fractions of the picture.
struct gm_frect {
    double x;
    double y;
    double w;
    double h;
};

void gm_view_reset(gm_view* v);
// Any values, including NaN and infinities, become the nearest valid view.
void gm_view_clamp(gm_view* v);

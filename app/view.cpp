#include "app/view.h"

#include <cmath>

namespace {

double unit(double p, double origin, double size) {
    if (!(size > 0)) return 0.5;
    double u = (p - origin) / size;
    if (u < 0) return 0;
    if (u > 1) return 1;
    return u;
}

}  // namespace

void gm_view_zoom_at(gm_view* v, double fx, double fy, double factor) {
    if (!std::isfinite(factor) || factor <= 0) return;
    double z = v->zoom;
    double p = factor * z;
    double nz = p < 1 ? 1.0 : (p < GM_VIEW_MAX_ZOOM ? p : GM_VIEW_MAX_ZOOM);
    v->center_x = v->center_x + (fx - 0.5) / z - (fx - 0.5) / nz;
    v->center_y = v->center_y + (fy - 0.5) / z - (fy - 0.5) / nz;
    v->zoom = nz;
    gm_view_clamp(v);
}

void gm_view_pan(gm_view* v, double dx, double dy) {
    v->center_x -= dx / v->zoom;
    v->center_y -= dy / v->zoom;
    gm_view_clamp(v);
}

gm_frect gm_view_source_rect(const gm_view* v) {
    double s = 1.0 / v->zoom;
    return gm_frect{v->center_x - 0.5 * s, v->center_y - 0.5 * s, s, s};
}

int gm_view_percent(const gm_view* v) { return static_cast<int>(std::lround(100.0 * v->zoom)); }

gm_frect gm_fit_rect(double image_w, double image_h, double area_w, double area_h) {
    if (image_w <= 0 || image_h <= 0 || area_w <= 0 || area_h <= 0) {
        return gm_frect{0, 0, area_w, area_h};
    }
    double sh = area_h / image_h;
    double sw = area_w / image_w;
    double s = sh < sw ? sh : sw;
    double w = image_w * s;
    double h = image_h * s;
    return gm_frect{(area_w - w) * 0.5, (area_h - h) * 0.5, w, h};
}

void gm_fit_rect_unit_point(const gm_frect* rect, double px, double py, double* ux, double* uy) {
    *ux = unit(px, rect->x, rect->w);
    *uy = unit(py, rect->y, rect->h);
}

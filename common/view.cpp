#include "common/view.h"

#include <cmath>

namespace {

// Anything this close to 1 counts as 1, so "zoomed in" tests can compare with exactly 1.
constexpr double kMinZoomAbove = 1.000000001;

double clamp_centre(double c, double lo, double hi) {
    if (!std::isfinite(c)) c = 0.5;
    if (c < lo) return lo;
    if (c > hi) return hi;
    return c;
}

}  // namespace

void gm_view_reset(gm_view* v) {
    v->zoom = 1.0;
    v->center_x = 0.5;
    v->center_y = 0.5;
}

void gm_view_clamp(gm_view* v) {
    double lo;
    double hi;
    if (!std::isfinite(v->zoom) || v->zoom < kMinZoomAbove) {
        v->zoom = 1.0;
        lo = hi = 0.5;
    } else if (v->zoom > GM_VIEW_MAX_ZOOM) {
        v->zoom = GM_VIEW_MAX_ZOOM;
        lo = 0.025;
        hi = 0.975;
    } else {
        lo = 0.5 / v->zoom;
        hi = 1.0 - lo;
    }
    v->center_x = clamp_centre(v->center_x, lo, hi);
    v->center_y = clamp_centre(v->center_y, lo, hi);
}

#pragma once
// Digital zoom and pan of the picture, and the rectangles that place it in the
// video area. Pure arithmetic: no allocation, no failure, UI thread only.
#include "common/view.h"  // the record, its reset and clamp

// (fx, fy) is the point of the visible part, 0..1, that stays in place.
void gm_view_zoom_at(gm_view* v, double fx, double fy, double factor);
// (dx, dy) is a drag in visible widths and heights.
void gm_view_pan(gm_view* v, double dx, double dy);
gm_frect gm_view_source_rect(const gm_view* v);
int gm_view_percent(const gm_view* v);

gm_frect gm_fit_rect(double image_w, double image_h, double area_w, double area_h);
void gm_fit_rect_unit_point(const gm_frect* rect, double px, double py, double* ux, double* uy);

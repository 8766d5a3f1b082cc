#include "app/view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the view as given, without clamping, so that tests can start from invalid values.
gm_view make(double zoom, double cx, double cy) { return gm_view{zoom, cx, cy}; }

void expect_view(const gm_view& v, double zoom, double cx, double cy) {
    EXPECT_DOUBLE_EQ(v.zoom, zoom);
    EXPECT_DOUBLE_EQ(v.center_x, cx);
    EXPECT_DOUBLE_EQ(v.center_y, cy);
}

TEST(ViewClamp, BadOrSmallZoomBecomesOneAndCentres) {
    for (double z : {kNaN, kInf, -kInf, 0.0, -3.0, 0.5, 1.0000000005}) {
        SCOPED_TRACE(z);
        gm_view v = make(z, 0.1, 0.9);
        gm_view_clamp(&v);
        EXPECT_EQ(v.zoom, 1.0);
        EXPECT_EQ(v.center_x, 0.5);
        EXPECT_EQ(v.center_y, 0.5);
    }
}

TEST(ViewClamp, ZoomAboveTwentyHoldsCentreInside) {
    gm_view v = make(25, 0.0, 1.0);
    gm_view_clamp(&v);
    expect_view(v, 20, 0.025, 0.975);
}

TEST(ViewClamp, CentreRules) {
    struct Case {
        double zoom, cx, cy, want_x, want_y;
    };
    const Case cases[] = {
        {4, 0.0, 1.0, 0.125, 0.875}, {4, kNaN, 0.3, 0.5, 0.3},          {4, -kInf, kInf, 0.5, 0.5},
        {2, 0.3, 0.7, 0.3, 0.7},     {1.000000002, 0.5, 0.5, 0.5, 0.5},
    };
    for (const Case& c : cases) {
        gm_view v = make(c.zoom, c.cx, c.cy);
        gm_view_clamp(&v);
        EXPECT_DOUBLE_EQ(v.zoom, c.zoom);
        EXPECT_DOUBLE_EQ(v.center_x, c.want_x) << c.zoom << " " << c.cx;
        EXPECT_DOUBLE_EQ(v.center_y, c.want_y) << c.zoom << " " << c.cy;
    }
}

TEST(ViewZoom, InAndOutReturnsExactlyToStart) {
    gm_view v;
    gm_view_reset(&v);
    gm_view_zoom_at(&v, 0.5, 0.5, 1.5);
    gm_view_zoom_at(&v, 0.5, 0.5, 2.0 / 3.0);
    EXPECT_EQ(v.zoom, 1.0);
    EXPECT_EQ(v.center_x, 0.5);
    EXPECT_EQ(v.center_y, 0.5);
}

TEST(ViewZoom, StepsStopAtTwenty) {
    gm_view v;
    gm_view_reset(&v);
    for (int i = 0; i < 7; ++i) gm_view_zoom_at(&v, 0.5, 0.5, 1.5);
    EXPECT_EQ(v.zoom, 17.0859375);
    gm_view_zoom_at(&v, 0.5, 0.5, 1.5);
    EXPECT_EQ(v.zoom, 20.0);
    EXPECT_EQ(gm_view_percent(&v), 2000);
}

TEST(ViewZoom, CornerStaysInPlace) {
    gm_view v;
    gm_view_reset(&v);
    gm_view_zoom_at(&v, 1, 1, 2);
    expect_view(v, 2, 0.75, 0.75);
    gm_frect r = gm_view_source_rect(&v);
    EXPECT_DOUBLE_EQ(r.x + r.w, 1.0);
    EXPECT_DOUBLE_EQ(r.y + r.h, 1.0);
}

TEST(ViewZoom, ZoomOutNearEdgePullsBackInside) {
    gm_view v = make(4, 0.125, 0.875);
    gm_view_zoom_at(&v, 0.5, 0.5, 0.5);
    expect_view(v, 2, 0.25, 0.75);
}

TEST(ViewZoom, BadFactorChangesNothingEvenForInvalidView) {
    for (double f : {0.0, -2.0, kNaN, kInf, -kInf}) {
        gm_view v = make(kNaN, 7, -3);
        gm_view_zoom_at(&v, 0.5, 0.5, f);
        EXPECT_TRUE(std::isnan(v.zoom)) << f;
        EXPECT_EQ(v.center_x, 7);
        EXPECT_EQ(v.center_y, -3);
    }
}

TEST(ViewPan, FollowsMouseAndStopsAtEdge) {
    gm_view v;
    gm_view_reset(&v);
    gm_view_pan(&v, 0.3, -0.2);
    expect_view(v, 1, 0.5, 0.5);

    v = make(2, 0.5, 0.5);
    gm_view_pan(&v, 0.1, 0);
    expect_view(v, 2, 0.45, 0.5);

    gm_view_pan(&v, 50, -50);
    expect_view(v, 2, 0.25, 0.75);
}

TEST(ViewSourceRect, CropsByZoomAndCentre) {
    gm_view v = make(2, 0.25, 0.75);
    gm_frect r = gm_view_source_rect(&v);
    EXPECT_DOUBLE_EQ(r.x, 0);
    EXPECT_DOUBLE_EQ(r.y, 0.5);
    EXPECT_DOUBLE_EQ(r.w, 0.5);
    EXPECT_DOUBLE_EQ(r.h, 0.5);
}

TEST(ViewPercent, RoundsHalvesAwayFromZero) {
    struct Case {
        double zoom;
        int want;
    };
    for (const Case& c : {Case{1, 100}, Case{1.5, 150}, Case{3.375, 338}, Case{1.125, 113}, Case{20, 2000}}) {
        gm_view v = make(c.zoom, 0.5, 0.5);
        EXPECT_EQ(gm_view_percent(&v), c.want) << c.zoom;
    }
}

TEST(FitRect, LetterboxesCentred) {
    gm_frect r = gm_fit_rect(1600, 900, 800, 600);
    EXPECT_DOUBLE_EQ(r.x, 0);
    EXPECT_DOUBLE_EQ(r.y, 75);
    EXPECT_DOUBLE_EQ(r.w, 800);
    EXPECT_DOUBLE_EQ(r.h, 450);

    r = gm_fit_rect(4, 3, 1000, 100);
    EXPECT_NEAR(r.x, 433.3333333, 1e-6);
    EXPECT_DOUBLE_EQ(r.y, 0);
    EXPECT_NEAR(r.w, 133.3333333, 1e-6);
    EXPECT_DOUBLE_EQ(r.h, 100);
    EXPECT_DOUBLE_EQ(r.x * 2 + r.w, 1000);  // equal bands

    r = gm_fit_rect(10, 10, 300, 200);  // enlarges too
    EXPECT_DOUBLE_EQ(r.w, 200);
    EXPECT_DOUBLE_EQ(r.x, 50);
}

TEST(FitRect, NonPositiveSizeGivesWholeArea) {
    struct Case {
        double iw, ih, aw, ah;
    };
    for (const Case& c : {Case{0, 10, 300, 200}, Case{10, -1, 300, 200}, Case{10, 10, 0, 200}, Case{10, 10, 300, -5}}) {
        gm_frect r = gm_fit_rect(c.iw, c.ih, c.aw, c.ah);
        EXPECT_EQ(r.x, 0);
        EXPECT_EQ(r.y, 0);
        EXPECT_EQ(r.w, c.aw);
        EXPECT_EQ(r.h, c.ah);
    }
}

TEST(FitRectUnitPoint, MapsAndLimits) {
    gm_frect r{100, 50, 200, 100};
    struct Case {
        double px, py, ux, uy;
    };
    const Case cases[] = {
        {200, 100, 0.5, 0.5}, {150, 75, 0.25, 0.25}, {0, 0, 0, 0}, {1000, 1000, 1, 1}, {300, 50, 1, 0},
    };
    for (const Case& c : cases) {
        double ux = -1;
        double uy = -1;
        gm_fit_rect_unit_point(&r, c.px, c.py, &ux, &uy);
        EXPECT_DOUBLE_EQ(ux, c.ux) << c.px;
        EXPECT_DOUBLE_EQ(uy, c.uy) << c.py;
    }
    gm_frect empty{10, 10, 0, -4};
    double ux = -1;
    double uy = -1;
    gm_fit_rect_unit_point(&empty, 99, 3, &ux, &uy);
    EXPECT_EQ(ux, 0.5);
    EXPECT_EQ(uy, 0.5);
}

}  // namespace

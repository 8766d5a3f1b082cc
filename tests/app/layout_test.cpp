#include "app/layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

void expect_rect(const gm_irect& r, int x, int y, int w, int h) {
    EXPECT_EQ(r.x, x);
    EXPECT_EQ(r.y, y);
    EXPECT_EQ(r.w, w);
    EXPECT_EQ(r.h, h);
}

TEST(Layout, MulDivRoundsHalvesAwayFromZero) {
    struct Case {
        int n, num, den, want;
    };
    const Case cases[] = {{36, 144, 96, 54}, {6, 120, 96, 8}, {1, 144, 96, 2}, {-1, 144, 96, -2},       {3, 1, 2, 2},
                          {-3, 1, 2, -2},    {5, 1, 0, 0},    {7, 1, -2, -4},  {INT_MAX, 2, 2, INT_MAX}};
    for (const Case& c : cases) EXPECT_EQ(gm_muldiv(c.n, c.num, c.den), c.want) << c.n << "/" << c.den;
}

// Measurements of the 96-DPI desktop font: every text fits the Part's fixed slots.
gm_bar_measure small(int list_h, int pin_label_shown = 0, int label_text_w = 0) {
    return {pin_label_shown, label_text_w, 40, 60, list_h};
}

TEST(Layout, BarAt96And144Dpi) {
    // 640 wide with the PIN label hidden: list 220 at 6, then the buttons one after another.
    gm_bar_geometry g = gm_bar_compute(640, 96, 0, small(24));
    expect_rect(g.list, 6, 6, 220, 24);
    expect_rect(g.zoom_out, 234, 4, 28, 28);
    expect_rect(g.zoom_label, 262, 4, 52, 28);
    expect_rect(g.zoom_in, 314, 4, 28, 28);
    expect_rect(g.on_top, 346, 4, 28, 28);
    expect_rect(g.share, 378, 4, 28, 28);
    EXPECT_EQ(g.pin_shown, 0);

    // Everything is 1.5 times larger at 144 DPI.
    g = gm_bar_compute(960, 144, 0, {0, 0, 60, 90, 36});
    expect_rect(g.list, 9, 9, 330, 36);
    expect_rect(g.zoom_out, 351, 6, 42, 42);
    expect_rect(g.zoom_label, 393, 6, 78, 42);
    expect_rect(g.zoom_in, 471, 6, 42, 42);
    expect_rect(g.on_top, 519, 6, 42, 42);
    expect_rect(g.share, 567, 6, 42, 42);
}

TEST(Layout, ListWidthLimitsAndRightSide) {
    EXPECT_EQ(gm_bar_compute(320, 96, 0, small(24)).list.w, 128);
    // A long PIN label leaves less than 80: the list stays 80 and the row runs past the edge.
    gm_bar_geometry g = gm_bar_compute(320, 96, 0, small(24, 1, 200));
    EXPECT_EQ(g.list.w, 80);
    EXPECT_EQ(g.pin_shown, 1);
    EXPECT_EQ(g.pin_label.w, 204);
    EXPECT_EQ(g.new_pin.x, g.pin_label.x + 204 + 4);
    EXPECT_GT(g.new_pin.x + g.new_pin.w, 320);

    // On the right in a wide window the last control ends one margin before the edge.
    g = gm_bar_compute(1000, 96, 1, small(24));
    EXPECT_EQ(g.share.x + g.share.w, 1000 - 6);
    g = gm_bar_compute(1000, 96, 1, small(24, 1, 60));
    EXPECT_EQ(g.new_pin.x + g.new_pin.w, 1000 - 6);
    // Too narrow: the list keeps the left margin.
    EXPECT_EQ(gm_bar_compute(300, 96, 1, small(24, 1, 100)).list.x, 6);
}

// A desktop font 1.5 times larger at 96 DPI (GDK_DPI_SCALE=1.5): the slots widen to the
// texts and the list's own minimum, so nothing sits under anything else.
TEST(Layout, LargerFontWidensTheSlots) {
    gm_bar_geometry g = gm_bar_compute(640, 96, 0, {0, 0, 72, 96, 30});
    EXPECT_EQ(g.zoom_label.w, 76);
    EXPECT_EQ(g.zoom_in.x, g.zoom_label.x + 76);
    EXPECT_EQ(g.list.w, 220);
    expect_rect(g.list, 6, 3, 220, 30);
    // 320 wide: 320 - 12 - (4 x 32 + 76) leaves the list 104, at least its own minimum.
    EXPECT_EQ(gm_bar_compute(320, 96, 0, {0, 0, 72, 96, 30}).list.w, 104);
    EXPECT_EQ(gm_bar_compute(320, 96, 0, {0, 0, 72, 110, 30}).list.w, 110);
    g = gm_bar_compute(320, 96, 0, {1, 300, 72, 110, 30});
    EXPECT_EQ(g.list.w, 110);
    EXPECT_EQ(g.zoom_out.x, 6 + 110 + 8);
}

bool overlap(const gm_irect& a, const gm_irect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

TEST(Layout, NoControlOverlapsAnother) {
    const gm_bar_measure measures[] = {
        small(24), small(24, 1, 150), {0, 0, 72, 96, 30}, {1, 380, 72, 110, 30}, {1, 600, 150, 200, 34}};
    for (const int dpi : {96, 144, 192})
        for (const int right : {0, 1})
            for (const gm_bar_measure& m : measures)
                for (const int w : {100, 320, 480, 640, 1000, 2000}) {
                    SCOPED_TRACE(testing::Message() << "dpi " << dpi << " right " << right << " width " << w
                                                    << " label " << m.label_text_w << " zoom " << m.zoom_text_w);
                    const gm_bar_geometry g = gm_bar_compute(w, dpi, right, m);
                    std::vector<gm_irect> r = {g.list, g.zoom_out, g.zoom_label, g.zoom_in, g.on_top, g.share};
                    if (g.pin_shown) {
                        r.push_back(g.pin_label);
                        r.push_back(g.new_pin);
                    }
                    EXPECT_GE(g.list.w, m.list_min_w);
                    EXPECT_GE(g.zoom_label.w, m.zoom_text_w);
                    if (g.pin_shown) {
                        EXPECT_GE(g.pin_label.w, m.label_text_w);
                    }
                    for (size_t i = 0; i < r.size(); ++i)
                        for (size_t j = i + 1; j < r.size(); ++j)
                            EXPECT_FALSE(overlap(r[i], r[j])) << i << " and " << j;
                }
}

TEST(Layout, ActionButtonBelowTheMiddle) {
    expect_rect(gm_bar_action_rect({0, 36, 640, 360}, 96), 225, 36 + 180 + 8, 190, 30);
    expect_rect(gm_bar_action_rect({0, 54, 960, 540}, 144), 337, 54 + 270 + 12, 285, 45);
}

TEST(Sizing, MinimumAndPictureAspect) {
    int w = 0, h = 0;
    gm_ui_min_client(96, &w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 36 + 180);
    gm_ui_min_client(144, &w, &h);
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 54 + 270);

    // A 640x480 picture in a 640-wide client: 480 + 36; no picture yet counts as 16:9.
    EXPECT_EQ(gm_ui_fit_client_height(640, 640, 480, 96), 516);
    EXPECT_EQ(gm_ui_fit_client_height(640, 0, 0, 96), 396);
    EXPECT_EQ(gm_ui_fit_client_height(960, 1280, 720, 144), 540 + 54);
    EXPECT_EQ(gm_ui_fit_client_height(101, 2, 1, 96), 51 + 36);  // 50.5 rounds up
}

TEST(Sizing, FitKeepsTheWindowInsideTheWorkArea) {
    struct Case {
        const char* what;
        int client_w, client_h;
        int have_outer;
        gm_irect outer;
        int have_work;
        int pic_w, pic_h, dpi;
        int want_w, want_h, want_move, want_x, want_y, aspect_w, aspect_h;
    };
    const gm_irect work{0, 0, 1280, 1024};
    const Case cases[] = {
        // The frame is 2 x 24 wide and high; the work area 1280 x 1024.
        {"keeps the width", 640, 396, 1, {100, 80, 642, 420}, 1, 640, 480, 96, 640, 516, 0, 0, 0, 640, 480},
        {"no picture yet", 640, 516, 1, {100, 80, 642, 540}, 1, 0, 0, 96, 640, 396, 0, 0, 0, 16, 9},
        // 964 high video area at most: 542 wide keeps 9:16; the bottom comes back inside.
        {"too tall: narrower", 640, 396, 1, {100, 80, 642, 420}, 1, 720, 1280, 96, 542, 1000, 1, 100, 0, 720, 1280},
        // Even 320 wide is too tall: the area keeps its own shape and letterboxes.
        {"far too tall", 640, 396, 1, {100, 80, 642, 420}, 1, 100, 8880, 96, 320, 1000, 1, 100, 0, 320, 964},
        {"far too wide", 640, 396, 1, {100, 80, 642, 420}, 1, 8880, 100, 96, 640, 216, 0, 0, 0, 640, 180},
        {"wider than the screen", 1400, 823, 1, {100, 80, 1402, 847}, 1, 1280, 720, 96, 1278, 755, 1, 0, 80, 1280, 720},
        {"hangs over the near edges", 640, 396, 1, {-300, -10, 642, 420}, 1, 640, 480, 96, 640, 516, 0, 0, 0, 640, 480},
        {"past the far edge only",
         640,
         396,
         1,
         {1000, 600, 642, 420},
         1,
         640,
         480,
         96,
         640,
         516,
         1,
         638,
         484,
         640,
         480},
        {"nothing known", 640, 396, 0, {}, 0, 640, 480, 96, 640, 516, 0, 0, 0, 640, 480},
        {"work area only", 640, 396, 0, {}, 1, 720, 1280, 96, 555, 1023, 0, 0, 0, 720, 1280},
        // At 144 DPI the bar is 54 and the smallest width 480.
        {"144 dpi", 960, 594, 1, {0, 0, 962, 618}, 1, 100, 8880, 144, 480, 1000, 0, 0, 0, 480, 946},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gm_fit_in in{c.client_w, c.client_h, c.have_outer, c.outer, c.have_work, work, c.pic_w, c.pic_h, c.dpi};
        const gm_fit_out out = gm_ui_fit_window(in);
        EXPECT_EQ(out.client_w, c.want_w);
        EXPECT_EQ(out.client_h, c.want_h);
        EXPECT_EQ(out.move, c.want_move);
        if (c.want_move) {
            EXPECT_EQ(out.x, c.want_x);
            EXPECT_EQ(out.y, c.want_y);
        }
        EXPECT_EQ(out.aspect_w, c.aspect_w);
        EXPECT_EQ(out.aspect_h, c.aspect_h);
        if (c.have_work) {
            const int deco_h = c.have_outer ? c.outer.h - c.client_h : 0;
            EXPECT_LE(out.client_h + deco_h, work.h);
        }
    }
}

TEST(Sizing, PlacementKeepsSavedOnlyOnAMonitor) {
    const gm_irect monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    gm_placement_in in{};
    in.monitors = monitors;
    in.monitor_count = 2;
    in.work = {0, 30, 1920, 1050};
    in.dpi = 96;
    in.frame_w = 2;
    in.frame_h = 24;
    gm_irect r{};

    EXPECT_EQ(gm_ui_place_window(in, &r), 0);  // nothing saved
    expect_rect(r, (1920 - 642) / 2, 30 + (1050 - 420) / 2, 642, 420);

    in.saved_valid = 1;
    in.saved = {2000, 100, 800, 600};  // on the second monitor
    EXPECT_EQ(gm_ui_place_window(in, &r), 1);
    expect_rect(r, 2000, 100, 800, 600);

    in.saved = {3000, 100, 800, 600};  // top middle at 3400: no monitor there any more
    EXPECT_EQ(gm_ui_place_window(in, &r), 0);
    EXPECT_EQ(r.w, 642);
    in.saved = {-300, 10, 800, 600};  // mostly off-screen but its top middle is on screen
    EXPECT_EQ(gm_ui_place_window(in, &r), 1);
    in.saved = {100, -5, 800, 600};  // above every monitor
    EXPECT_EQ(gm_ui_place_window(in, &r), 0);
    in.saved = {INT_MAX - 10, INT_MAX, INT_MAX, 600};
    EXPECT_EQ(gm_ui_place_window(in, &r), 0);

    in.saved_valid = 0;
    in.dpi = 144;
    in.frame_w = in.frame_h = 0;
    EXPECT_EQ(gm_ui_place_window(in, &r), 0);
    expect_rect(r, (1920 - 960) / 2, 30 + (1050 - 594) / 2, 960, 594);
}

TEST(VideoGeometry, AreaAndLetterbox) {
    expect_rect(gm_ui_video_area(640, 396, 96), 0, 36, 640, 360);
    expect_rect(gm_ui_video_area(640, 20, 96), 0, 20, 640, 0);  // the bar covers everything

    expect_rect(gm_video_dest_rect({0, 0, 800, 450}, 640, 480), 100, 0, 600, 450);
    expect_rect(gm_video_dest_rect({0, 36, 640, 360}, 1920, 1080), 0, 36, 640, 360);
    expect_rect(gm_video_dest_rect({0, 36, 640, 360}, 0, 480), 0, 36, 640, 360);
}

TEST(VideoGeometry, SourceCrop) {
    struct Case {
        gm_view v;
        int w, h, x, y, sw, sh;
    };
    const Case cases[] = {
        {{1, 0.5, 0.5}, 640, 480, 0, 0, 640, 480},
        {{2, 0.5, 0.5}, 640, 480, 160, 120, 320, 240},
        {{3, 0.5, 0.5}, 640, 480, 213, 160, 213, 160},
        {{20, 0.5, 0.5}, 10, 10, 5, 5, 1, 1},  // never below one pixel
        {{2, 0.75, 0.5}, 3, 3, 1, 1, 2, 2},    // held inside the right edge
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v.zoom);
        expect_rect(gm_video_source_px(c.v, c.w, c.h), c.x, c.y, c.sw, c.sh);
    }
}

TEST(VideoGeometry, TextEndsAboveTheMiddle) {
    const gm_irect area{0, 36, 640, 360};
    EXPECT_EQ(gm_video_text_width(area, 1.0), 592);
    expect_rect(gm_video_text_rect(area, 40, 1.0), 24, 36 + 180 - 8 - 40, 592, 40);
    expect_rect(gm_video_text_rect(area, 40, 1.5), 36, 36 + 180 - 12 - 40, 568, 40);
}

}  // namespace

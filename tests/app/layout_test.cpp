#include "app/layout.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

void expect_rect(const gm_irect& r, int x, int y, int w, int h) {
  EXPECT_EQ(r.x, x);
  EXPECT_EQ(r.y, y);
  EXPECT_EQ(r.w, w);
  EXPECT_EQ(r.h, h);
}

TEST(Layout, MulDivRoundsHalvesAwayFromZero) {
  struct Case { int n, num, den, want; };
  const Case cases[] = {{36, 144, 96, 54}, {6, 120, 96, 8}, {1, 144, 96, 2},  {-1, 144, 96, -2},
                        {3, 1, 2, 2},      {-3, 1, 2, -2},  {5, 1, 0, 0},     {7, 1, -2, -4},
                        {INT_MAX, 2, 2, INT_MAX}};
  for (const Case& c : cases) EXPECT_EQ(gm_muldiv(c.n, c.num, c.den), c.want) << c.n << "/" << c.den;
}

TEST(Layout, BarAt96And144Dpi) {
  // 640 wide with the PIN label hidden: list 220 at 6, then the buttons one after another.
  gm_bar_geometry g = gm_bar_compute(640, 96, 0, 0, 0, 24);
  expect_rect(g.list, 6, 6, 220, 24);
  expect_rect(g.zoom_out, 234, 4, 28, 28);
  expect_rect(g.zoom_label, 262, 4, 52, 28);
  expect_rect(g.zoom_in, 314, 4, 28, 28);
  expect_rect(g.on_top, 346, 4, 28, 28);
  expect_rect(g.share, 378, 4, 28, 28);
  EXPECT_EQ(g.pin_shown, 0);

  // Everything is 1.5 times larger at 144 DPI.
  g = gm_bar_compute(960, 144, 0, 0, 0, 36);
  expect_rect(g.list, 9, 9, 330, 36);
  expect_rect(g.zoom_out, 351, 6, 42, 42);
  expect_rect(g.zoom_label, 393, 6, 78, 42);
  expect_rect(g.zoom_in, 471, 6, 42, 42);
  expect_rect(g.on_top, 519, 6, 42, 42);
  expect_rect(g.share, 567, 6, 42, 42);
}

TEST(Layout, ListWidthLimitsAndRightSide) {
  EXPECT_EQ(gm_bar_compute(320, 96, 0, 0, 0, 24).list.w, 128);
  // A long PIN label leaves less than 80: the list stays 80 and the row runs past the edge.
  gm_bar_geometry g = gm_bar_compute(320, 96, 0, 1, 200, 24);
  EXPECT_EQ(g.list.w, 80);
  EXPECT_EQ(g.pin_shown, 1);
  EXPECT_EQ(g.pin_label.w, 204);
  EXPECT_EQ(g.new_pin.x, g.pin_label.x + 204 + 4);
  EXPECT_GT(g.new_pin.x + g.new_pin.w, 320);

  // On the right in a wide window the last control ends one margin before the edge.
  g = gm_bar_compute(1000, 96, 1, 0, 0, 24);
  EXPECT_EQ(g.share.x + g.share.w, 1000 - 6);
  g = gm_bar_compute(1000, 96, 1, 1, 60, 24);
  EXPECT_EQ(g.new_pin.x + g.new_pin.w, 1000 - 6);
  // Too narrow: the list keeps the left margin.
  EXPECT_EQ(gm_bar_compute(300, 96, 1, 1, 100, 24).list.x, 6);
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
  struct Case { gm_view v; int w, h, x, y, sw, sh; };
  const Case cases[] = {
      {{1, 0.5, 0.5}, 640, 480, 0, 0, 640, 480},
      {{2, 0.5, 0.5}, 640, 480, 160, 120, 320, 240},
      {{3, 0.5, 0.5}, 640, 480, 213, 160, 213, 160},
      {{20, 0.5, 0.5}, 10, 10, 5, 5, 1, 1},      // never below one pixel
      {{2, 0.75, 0.5}, 3, 3, 1, 1, 2, 2},       // held inside the right edge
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

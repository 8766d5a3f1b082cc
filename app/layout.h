#pragma once
// Sizes and positions of the main window, its control bar and its video area.
// Pure integer arithmetic at a given DPI (sizes are stated at 96 DPI and scaled),
// so every rule can be tested without a display.
#include "app/view.h"

struct gm_irect {
    int x;
    int y;
    int w;
    int h;
};

// n * num / den rounded to the nearest integer, halves away from zero; 0 when den is 0.
int gm_muldiv(int n, int num, int den);
// n scaled from 96 DPI to dpi.
inline int gm_scale(int n, int dpi) { return gm_muldiv(n, dpi, 96); }

int gm_bar_height(int dpi);

// Where each bar control goes. pin_shown says whether the PIN label and the new-PIN
// button are visible; both are zero-sized when they are not.
struct gm_bar_geometry {
    gm_irect list;
    gm_irect zoom_out;
    gm_irect zoom_label;
    gm_irect zoom_in;
    gm_irect on_top;
    gm_irect share;
    gm_irect pin_label;
    gm_irect new_pin;
    int pin_shown;
};

// What the bar's layout needs to know of the fonts and widgets actually in use, in pixels.
struct gm_bar_measure {
    int pin_label_shown;
    int label_text_w;  // the PIN label's text; ignored unless pin_label_shown
    int zoom_text_w;   // the widest zoom label text ("2000%")
    int list_min_w;    // the narrowest the camera list can draw itself
    int list_h;        // the camera list's real closed height, which centres it in the bar
};
// Slots never narrower than what the fonts need: the zoom label is at least its widest
// text plus 4 (scaled) and the list at least its own minimum, so that a larger desktop
// font pushes the controls apart instead of under each other.
gm_bar_geometry gm_bar_compute(int client_w, int dpi, int right_side, const gm_bar_measure& m);
// The action button: 190x30 scaled, centred across the video area, its top 8 below the middle.
gm_irect gm_bar_action_rect(const gm_irect& video, int dpi);

// Smallest client area: 320 wide, the bar plus a 16:9 video area of that width.
void gm_ui_min_client(int dpi, int* w, int* h);
// Client height that gives the video area the picture's aspect at this client width;
// a picture side below 1 counts as 16x9.
int gm_ui_fit_client_height(int client_w, int frame_w, int frame_h, int dpi);

// The window fitted to a picture: it keeps its width and takes the picture's aspect, but
// stays inside the work area of its monitor, narrowing to keep the aspect, and never
// below the smallest client area; it moves only when its new size would reach past the
// work area.
struct gm_fit_in {
    int client_w;
    int client_h;
    int have_outer;  // outer known: the frame's size and the position count
    gm_irect outer;
    int have_work;
    gm_irect work;
    int frame_w;  // the picture; a side below 1 counts as 16x9
    int frame_h;
    int dpi;
};
struct gm_fit_out {
    int client_w;
    int client_h;
    int move;  // 1 when the outer top-left must go to x, y
    int x;
    int y;
    int aspect_w;  // the video area's aspect for the window manager: the picture's, or the
    int aspect_h;  // area's own when the picture cannot keep its aspect inside the work area
};
gm_fit_out gm_ui_fit_window(const gm_fit_in& in);

// Placement at start. A saved outer rectangle is kept when the middle of its top edge
// lies on one of the monitors; otherwise a 640x396 client area (scaled by dpi) plus the
// frame (frame_w, frame_h) is centred in the work area. Returns 1 when the saved one is used.
struct gm_placement_in {
    int saved_valid;
    gm_irect saved;  // outer rectangle
    const gm_irect* monitors;
    int monitor_count;
    gm_irect work;
    int dpi;
    int frame_w;  // outer minus client size
    int frame_h;
};
int gm_ui_place_window(const gm_placement_in& in, gm_irect* outer);

// Video area: the client area below the bar, never reaching past the client bottom.
gm_irect gm_ui_video_area(int client_w, int client_h, int dpi);
// The letterboxed picture rectangle of a w x h picture in the area (whole area for sizes <= 0).
gm_irect gm_video_dest_rect(const gm_irect& area, int w, int h);
// Picture pixels shown under the view, never reaching outside a w x h picture.
gm_irect gm_video_source_px(const gm_view& view, int w, int h);
int gm_irect_contains(const gm_irect& r, int x, int y);

// The status text: wrap width, and where a block text_h high goes (it ends 8 above the middle).
int gm_video_text_width(const gm_irect& area, double scale);
gm_irect gm_video_text_rect(const gm_irect& area, int text_h, double scale);

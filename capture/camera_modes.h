#pragma once
// The capture mode rule: which of a camera's offered modes to run it in.
// Pure, so that it is tested without a camera.

// One offered mode. `format` is the raw pixel format ("NV12", "YUY2", "BGRx")
// or, for anything that is not raw video, the media type ("image/jpeg").
struct gm_cam_mode {
    char format[32];
    int width;
    int height;
    int fps_n;  // frame rate as a fraction; 0/1 when the mode gives none
    int fps_d;
};

double gm_cam_mode_fps(const gm_cam_mode& m);
// NV12 0; YUY2 and BGRx 1; image/jpeg 2; anything else 3.
int gm_cam_mode_rank(const gm_cam_mode& m);
// Index of the best mode up to 1920x1080, or -1 when none takes part (the
// device then keeps the mode it has).
int gm_cam_choose_mode(const gm_cam_mode* modes, int count);

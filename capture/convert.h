#pragma once
// Camera frames to the frame store's B,G,R,X rows, converted straight into the
// destination: libyuv for the usual YUV layouts, GStreamer's own converter for
// every other format or colour matrix.
#include <gst/video/video.h>

#include <cstdint>

// Per capture thread: the fallback converter, kept between frames.
struct gm_convert_state {
    GstVideoConverter* converter = nullptr;
    GstVideoInfo converter_in{};
    gm_convert_state() = default;
    gm_convert_state(const gm_convert_state&) = delete;
    gm_convert_state& operator=(const gm_convert_state&) = delete;
    ~gm_convert_state();
};

// Writes the frame's width x height pixels into dst (rows of exactly width*4 bytes).
// False when the frame cannot be converted.
bool gm_convert_to_bgrx(const GstVideoFrame* in, uint8_t* dst, gm_convert_state* state);

#include "capture/convert.h"

#include <libyuv.h>
#include <libyuv/row.h>

#include <algorithm>
#include <cstring>

namespace {

// libyuv's constants for the frame's matrix and range; null for any other pair.
const libyuv::YuvConstants* yuv_constants(const GstVideoInfo& info) {
    const GstVideoColorimetry& c = info.colorimetry;
    const bool full = c.range == GST_VIDEO_COLOR_RANGE_0_255;
    if (c.range != GST_VIDEO_COLOR_RANGE_0_255 && c.range != GST_VIDEO_COLOR_RANGE_16_235) return nullptr;
    switch (c.matrix) {
    case GST_VIDEO_COLOR_MATRIX_BT601: return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    case GST_VIDEO_COLOR_MATRIX_BT709: return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    case GST_VIDEO_COLOR_MATRIX_BT2020: return full ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    default: return nullptr;
    }
}

// Components, not planes: YV12 and NV21 keep V before U.
const uint8_t* plane(const GstVideoFrame* f, int comp) {
    return static_cast<const uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(f, comp));
}
int stride(const GstVideoFrame* f, int comp) { return GST_VIDEO_FRAME_COMP_STRIDE(f, comp); }

// Packed 4:2:2 has no matrix-aware whole-picture call in this libyuv; its row
// converters take the matrix, so pick the widest the processor runs.
using packed_row_fn = void (*)(const uint8_t*, uint8_t*, const libyuv::YuvConstants*, int);

packed_row_fn packed_row(bool uyvy) {
#if defined(__x86_64__) || defined(__i386__)
    if (libyuv::TestCpuFlag(libyuv::kCpuHasAVX2))
        return uyvy ? libyuv::UYVYToARGBRow_Any_AVX2 : libyuv::YUY2ToARGBRow_Any_AVX2;
    if (libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3))
        return uyvy ? libyuv::UYVYToARGBRow_Any_SSSE3 : libyuv::YUY2ToARGBRow_Any_SSSE3;
#endif
    return uyvy ? libyuv::UYVYToARGBRow_C : libyuv::YUY2ToARGBRow_C;
}

bool packed_422(const GstVideoFrame* in, uint8_t* dst, const libyuv::YuvConstants* k, bool uyvy) {
    const int w = GST_VIDEO_FRAME_WIDTH(in), h = GST_VIDEO_FRAME_HEIGHT(in);
    // A packed frame's components start inside its one plane; the plane starts the row.
    const int pitch = GST_VIDEO_FRAME_PLANE_STRIDE(in, 0);
    const auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0));
    // Two pixels share four bytes, so an odd width still needs its whole last group: w = 5 takes 2
    // * 3 * 2 = 12 bytes. With a smaller pitch the row converter would read past its row.
    if (pitch < 2 * ((w + 1) / 2) * 2) return false;
    // Chosen on the first call only; C++ makes this initialisation thread-safe, and later frames
    // skip the processor tests.
    static const packed_row_fn yuy2 = packed_row(false), uyvy_row = packed_row(true);
    const packed_row_fn row = uyvy ? uyvy_row : yuy2;
    for (int r = 0; r < h; ++r)
        row(src + static_cast<ptrdiff_t>(pitch) * r, dst + static_cast<size_t>(w) * 4 * r, k, w);
    return true;
}

bool with_libyuv(const GstVideoFrame* in, uint8_t* dst) {
    const GstVideoInfo& info = in->info;
    const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
    const int out = w * 4;
    const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(&info);
    if (format == GST_VIDEO_FORMAT_BGRx || format == GST_VIDEO_FORMAT_BGRA) {
        const int pitch = GST_VIDEO_FRAME_PLANE_STRIDE(in, 0);
        const auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0));
        if (pitch < out) return false;
        for (int r = 0; r < h; ++r)
            std::memcpy(dst + static_cast<size_t>(out) * r, src + static_cast<size_t>(pitch) * r,
                        static_cast<size_t>(out));
        return true;
    }
    const libyuv::YuvConstants* k = yuv_constants(info);
    if (!k) return false;
    switch (format) {
    case GST_VIDEO_FORMAT_YUY2: return packed_422(in, dst, k, false);
    case GST_VIDEO_FORMAT_UYVY: return packed_422(in, dst, k, true);
    case GST_VIDEO_FORMAT_NV12:
        return libyuv::NV12ToARGBMatrix(plane(in, 0), stride(in, 0), plane(in, 1), stride(in, 1), dst, out, k, w, h) ==
               0;
    case GST_VIDEO_FORMAT_NV21:
        return libyuv::NV21ToARGBMatrix(plane(in, 0), stride(in, 0), plane(in, 2), stride(in, 2), dst, out, k, w, h) ==
               0;
    case GST_VIDEO_FORMAT_I420:
    case GST_VIDEO_FORMAT_YV12:
        return libyuv::I420ToARGBMatrix(plane(in, 0), stride(in, 0), plane(in, 1), stride(in, 1), plane(in, 2),
                                        stride(in, 2), dst, out, k, w, h) == 0;
    case GST_VIDEO_FORMAT_Y42B:
        return libyuv::I422ToARGBMatrix(plane(in, 0), stride(in, 0), plane(in, 1), stride(in, 1), plane(in, 2),
                                        stride(in, 2), dst, out, k, w, h) == 0;
    case GST_VIDEO_FORMAT_Y444:
        return libyuv::I444ToARGBMatrix(plane(in, 0), stride(in, 0), plane(in, 1), stride(in, 1), plane(in, 2),
                                        stride(in, 2), dst, out, k, w, h) == 0;
    default: return false;
    }
}

bool handled_by_libyuv(const GstVideoInfo& info) {
    switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_BGRx:
    case GST_VIDEO_FORMAT_BGRA: return true;
    case GST_VIDEO_FORMAT_YUY2:
    case GST_VIDEO_FORMAT_UYVY:
    case GST_VIDEO_FORMAT_NV12:
    case GST_VIDEO_FORMAT_NV21:
    case GST_VIDEO_FORMAT_I420:
    case GST_VIDEO_FORMAT_YV12:
    case GST_VIDEO_FORMAT_Y42B:
    case GST_VIDEO_FORMAT_Y444: return yuv_constants(info) != nullptr;
    default: return false;
    }
}

// Everything else goes through the converter videoconvert itself uses, writing
// into the destination through a buffer that wraps it.
bool with_gstreamer(const GstVideoFrame* in, uint8_t* dst, gm_convert_state* state) {
    const GstVideoInfo& info = in->info;
    const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
    GstVideoInfo out_info;
    if (!gst_video_info_set_format(&out_info, GST_VIDEO_FORMAT_BGRx, static_cast<guint>(w), static_cast<guint>(h)) ||
        GST_VIDEO_INFO_PLANE_STRIDE(&out_info, 0) != w * 4)
        return false;
    // The converter changes only the format: rate and aspect must be the input's.
    out_info.fps_n = info.fps_n;
    out_info.fps_d = info.fps_d;
    out_info.par_n = info.par_n;
    out_info.par_d = info.par_d;
    // A converter fits one exact input description. Comparing the input alone is enough, because
    // out_info is derived entirely from it.
    if (state->converter && !gst_video_info_is_equal(&state->converter_in, &info)) {
        gst_video_converter_free(state->converter);
        state->converter = nullptr;
    }
    if (!state->converter) {
        state->converter = gst_video_converter_new(const_cast<GstVideoInfo*>(&info), &out_info, nullptr);
        // The pointer stays null after a failure, so the next frame tries again; converter_in is
        // recorded only for a converter that exists.
        if (!state->converter) return false;
        state->converter_in = info;
    }
    const gsize size = GST_VIDEO_INFO_SIZE(&out_info);
    // Wraps dst without copying. No release callback is given, so the unref below frees the
    // wrapper and leaves the pixels to the caller.
    GstBuffer* wrap = gst_buffer_new_wrapped_full(static_cast<GstMemoryFlags>(0), dst, size, 0, size, nullptr, nullptr);
    GstVideoFrame out;
    bool ok = false;
    if (gst_video_frame_map(&out, &out_info, wrap, GST_MAP_WRITE)) {
        gst_video_converter_frame(state->converter, in, &out);
        gst_video_frame_unmap(&out);
        ok = true;
    }
    gst_buffer_unref(wrap);
    return ok;
}

}  // namespace

// The state owns its converter, and copying is deleted in the header so that it is freed only
// once.
gm_convert_state::~gm_convert_state() {
    if (converter) gst_video_converter_free(converter);
}

bool gm_convert_to_bgrx(const GstVideoFrame* in, uint8_t* dst, gm_convert_state* state) {
    if (!in || !dst || !state) return false;
    if (GST_VIDEO_FRAME_WIDTH(in) < 1 || GST_VIDEO_FRAME_HEIGHT(in) < 1) return false;
    if (handled_by_libyuv(in->info)) return with_libyuv(in, dst);
    return with_gstreamer(in, dst, state);
}

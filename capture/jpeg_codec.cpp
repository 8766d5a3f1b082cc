#include "capture/jpeg_codec.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "capture/frame_store.h"

namespace {

constexpr int kMaxSide = 8192;
constexpr size_t kMaxInput = 0x7FFFFFFF;
constexpr size_t kMaxOutput = 0x3FFFFFFF;
// libjpeg has no scan limit of its own; a progressive file with thousands of
// scans over a large picture would keep a decoding thread busy for minutes.
constexpr int kMaxScans = 500;

std::atomic<int> g_ready{0};

// TurboJPEG handles are not thread-safe, so each thread keeps its own pair,
// made on first use and destroyed when the thread ends.
struct tj_handles {
    tjhandle enc = nullptr;
    tjhandle dec = nullptr;
    ~tj_handles() { clear(); }
    void clear() {
        drop(enc);
        drop(dec);
    }
    // A call that fails part-way can leave the handle mid-stream, and the next
    // picture would then be read from that state: start afresh after a failure.
    static void drop(tjhandle& h) {
        if (h) tjDestroy(h);
        h = nullptr;
    }
};
thread_local tj_handles t_handles;

tjhandle encoder() {
    if (!t_handles.enc) t_handles.enc = tjInitCompress();
    return t_handles.enc;
}

tjhandle decoder() {
    if (!t_handles.dec) t_handles.dec = tjInitDecompress();
    return t_handles.dec;
}

// Counts start-of-scan markers; entropy-coded data stuffs every 0xFF, so an
// unstuffed FF DA outside header segments is always a real marker.
bool too_many_scans(const uint8_t* p, size_t len) {
    int scans = 0;
    for (size_t i = 0; i + 1 < len; ++i) {
        if (p[i] == 0xFF && p[i + 1] == 0xDA && ++scans > kMaxScans) return true;
    }
    return false;
}

}  // namespace

int gm_wic_init() {
    tjhandle probe = tjInitDecompress();
    if (!probe) return 0;
    tjDestroy(probe);
    g_ready.store(1);
    return 1;
}

void gm_wic_free() {
    g_ready.store(0);
    t_handles.clear();
}

void gm_com_thread_init() {}

int gm_decode_to_frames(const void* data, size_t len) {
    if (!g_ready.load() || !data || len == 0 || len > kMaxInput) return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (too_many_scans(bytes, len)) return 0;
    tjhandle h = decoder();
    if (!h) return 0;
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(h, bytes, static_cast<unsigned long>(len), &width, &height, &subsamp,
                            &colorspace) != 0) {
        tj_handles::drop(t_handles.dec);
        return 0;
    }
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return 0;
    uint8_t* dst = gm_frames_begin_write(width, height);
    if (!dst) return 0;
    const int rc = tjDecompress2(h, bytes, static_cast<unsigned long>(len), dst, width, width * 4,
                                 height, TJPF_BGRX, TJFLAG_STOPONWARNING);
    // A warning (truncated or corrupt data) leaves a half-grey picture: refuse it.
    const int ok = rc == 0 && tjGetErrorCode(h) != TJERR_WARNING;
    gm_frames_end_write(ok);
    if (!ok) tj_handles::drop(t_handles.dec);
    return ok;
}

size_t gm_yuv420_size(int width, int height) {
    if (width < 1 || height < 1) return 0;
    const size_t cw = (static_cast<size_t>(width) + 1) / 2, ch = (static_cast<size_t>(height) + 1) / 2;
    return static_cast<size_t>(width) * static_cast<size_t>(height) + 2 * cw * ch;
}

// libyuv's converter is several times faster than the one inside the JPEG library.
int gm_yuv420_from_bgrx(const uint8_t* pixels, int width, int height, uint8_t* planes) {
    if (!pixels || !planes || width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return 0;
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    uint8_t* y = planes;
    uint8_t* u = y + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    return libyuv::ARGBToJ420(pixels, width * 4, y, width, u, cw, v, cw, width, height) == 0 ? 1 : 0;
}

int gm_jpeg_encode_yuv420(const uint8_t* planes, int width, int height, float quality, void** out,
                          size_t* out_len) {
    if (!out || !out_len) return 0;
    *out = nullptr;
    *out_len = 0;
    if (!g_ready.load() || !planes || !std::isfinite(quality)) return 0;
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return 0;
    tjhandle h = encoder();
    if (!h) return 0;
    long q = std::lround(static_cast<double>(quality) * 100.0);
    q = q < 1 ? 1 : (q > 100 ? 100 : q);

    // Compressed into the thread's own worst-case block, kept from picture to picture:
    // a fresh block this large per picture comes from the kernel each time and costs
    // a map, page faults and an unmap. The caller gets an exact-size copy.
    const unsigned long cap = tjBufSize(width, height, TJSAMP_420);
    if (cap == static_cast<unsigned long>(-1)) return 0;
    thread_local std::vector<unsigned char> scratch;
    try {
        if (scratch.size() < cap) scratch.resize(cap);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const unsigned char* src[3] = {planes, planes + static_cast<size_t>(width) * height,
                                   planes + static_cast<size_t>(width) * height + static_cast<size_t>(cw) * ch};
    const int strides[3] = {width, cw, cw};
    unsigned char* jpeg = scratch.data();
    unsigned long size = cap;
    if (tjCompressFromYUVPlanes(h, src, width, strides, height, TJSAMP_420, &jpeg, &size, static_cast<int>(q),
                                TJFLAG_NOREALLOC) != 0 ||
        size < 1 || size > kMaxOutput) {
        tj_handles::drop(t_handles.enc);
        return 0;
    }
    void* exact = std::malloc(size);
    if (!exact) return 0;
    std::memcpy(exact, jpeg, size);
    *out = exact;
    *out_len = size;
    return 1;
}

int gm_jpeg_encode(const uint8_t* pixels, int width, int height, float quality, void** out,
                   size_t* out_len) {
    if (!out || !out_len) return 0;
    *out = nullptr;
    *out_len = 0;
    if (!g_ready.load() || !pixels || width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return 0;
    // Reused by each encoding thread; grows to the largest picture it encoded.
    thread_local std::vector<uint8_t> planes;
    try {
        planes.resize(gm_yuv420_size(width, height));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!gm_yuv420_from_bgrx(pixels, width, height, planes.data())) return 0;
    return gm_jpeg_encode_yuv420(planes.data(), width, height, quality, out, out_len);
}

#include "capture/jpeg_codec.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "capture/frame_store.h"

namespace {

constexpr int kMaxSide = GM_JPEG_MAX_SIDE;
constexpr size_t kMaxInput = 0x7FFFFFFF;
constexpr size_t kMaxOutput = 0x3FFFFFFF;

std::atomic<int> g_ready{0};

// TurboJPEG handles are not thread-safe, so each thread keeps its own decoder,
// made on first use and destroyed when the thread ends.
struct tj_handles {
    tjhandle dec = nullptr;
    ~tj_handles() { clear(); }
    void clear() { drop(dec); }
    // A call that fails part-way can leave the handle mid-stream, and the next
    // picture would then be read from that state: start afresh after a failure.
    static void drop(tjhandle& h) {
        if (h) tjDestroy(h);
        h = nullptr;
    }
};
thread_local tj_handles t_handles;

tjhandle decoder() {
    if (!t_handles.dec) t_handles.dec = tjInitDecompress();
    return t_handles.dec;
}

// The picture a thread decodes into, exchanged with the frame store's buffer when it
// is published; freed when the thread ends.
struct decode_buffer {
    uint8_t* pixels = nullptr;
    int64_t capacity = 0;
    ~decode_buffer() { clear(); }
    void clear() {
        std::free(pixels);
        pixels = nullptr;
        capacity = 0;
    }
    // At least size bytes; the old contents need not survive.
    bool reserve(int64_t size) {
        if (capacity >= size) return true;
        clear();
        pixels = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
        if (!pixels) return false;
        capacity = size;
        return true;
    }
};
thread_local decode_buffer t_picture;

unsigned be16(const uint8_t* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// After the scan header at p[i]: the offset of the marker that ends the entropy-coded
// data, or len when the data runs to the end. Inside it every 0xFF is followed by a
// stuffed 0x00 or is a restart marker.
size_t skip_entropy_data(const uint8_t* p, size_t len, size_t i) {
    while (i < len) {
        const void* ff = std::memchr(p + i, 0xFF, len - i);
        if (!ff) return len;
        i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - p);
        if (i + 1 >= len) return len;
        const uint8_t next = p[i + 1];
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7))
            i += 2;
        else if (next == 0xFF)
            i += 1;  // a fill byte before the marker
        else
            return i;
    }
    return len;
}

}  // namespace

namespace {

// libjpeg reports errors through a callback that must not return: it jumps back
// into the one call that started the work. Only plain data lives between the two.
struct strip_error {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void strip_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<strip_error*>(c->err)->jump, 1); }
void strip_quiet(j_common_ptr) {}

// The output goes into a block of the worst-case size; filling it is an error.
boolean strip_dest_full(j_compress_ptr c) {
    c->err->msg_code = JERR_BUFFER_SIZE;
    c->err->error_exit(reinterpret_cast<j_common_ptr>(c));
    return FALSE;
}
void strip_dest_nothing(j_compress_ptr) {}

// One encoder per thread, kept between pictures, as the TurboJPEG handles are.
struct strip_encoder {
    jpeg_compress_struct c{};
    strip_error err{};
    jpeg_destination_mgr dest{};
    bool made = false;
    std::vector<uint8_t> strip;    // one row of MCUs as Y, U, V rows
    std::vector<uint8_t> scratch;  // compressed output, worst case
    ~strip_encoder() { clear(); }
    void clear() {
        if (made) jpeg_destroy_compress(&c);
        made = false;
    }
    bool make() {
        if (made) return true;
        c.err = jpeg_std_error(&err.mgr);
        err.mgr.error_exit = strip_fail;
        err.mgr.output_message = strip_quiet;
        if (setjmp(err.jump)) return false;
        jpeg_create_compress(&c);
        made = true;
        dest.init_destination = strip_dest_nothing;
        dest.empty_output_buffer = strip_dest_full;
        dest.term_destination = strip_dest_nothing;
        c.dest = &dest;
        return true;
    }
};
thread_local strip_encoder t_strips;

// Widths of one strip's rows as the compressor reads them: whole 8x8 blocks.
struct strip_geometry {
    int y_stride, c_stride;  // Y: ceil(w/8)*8, U and V: ceil(w/16)*8
    int c_width;             // U and V samples that carry picture: ceil(w/2)
};

strip_geometry geometry(int width) { return {(width + 7) / 8 * 8, (width + 15) / 16 * 8, (width + 1) / 2}; }

// Converts rows [row, row + 16) of the picture into the strip, padded out to whole
// blocks by repeating the last sample of each row and the last row: the same
// padding TurboJPEG gives planes whose size is not a whole number of blocks, so
// the file is the one it would write from these planes.
void fill_strip(const uint8_t* pixels, int width, int height, int row, const strip_geometry& g, uint8_t* strip,
                JSAMPROW* yr, JSAMPROW* ur, JSAMPROW* vr) {
    const int n = height - row < 16 ? height - row : 16;
    const int cn = (n + 1) / 2;
    uint8_t* y = strip;
    uint8_t* u = y + static_cast<size_t>(g.y_stride) * 16;
    uint8_t* v = u + static_cast<size_t>(g.c_stride) * 8;
    libyuv::ARGBToJ420(pixels + static_cast<size_t>(row) * static_cast<size_t>(width) * 4, width * 4, y, g.y_stride, u,
                       g.c_stride, v, g.c_stride, width, n);
    for (int r = 0; r < n; ++r) {
        uint8_t* line = y + static_cast<size_t>(r) * g.y_stride;
        std::memset(line + width, line[width - 1], static_cast<size_t>(g.y_stride - width));
    }
    for (int r = 0; r < cn; ++r) {
        uint8_t* lu = u + static_cast<size_t>(r) * g.c_stride;
        uint8_t* lv = v + static_cast<size_t>(r) * g.c_stride;
        std::memset(lu + g.c_width, lu[g.c_width - 1], static_cast<size_t>(g.c_stride - g.c_width));
        std::memset(lv + g.c_width, lv[g.c_width - 1], static_cast<size_t>(g.c_stride - g.c_width));
    }
    for (int r = 0; r < 16; ++r) yr[r] = y + static_cast<size_t>(r < n ? r : n - 1) * g.y_stride;
    for (int r = 0; r < 8; ++r) {
        const size_t at = static_cast<size_t>(r < cn ? r : cn - 1) * g.c_stride;
        ur[r] = u + at;
        vr[r] = v + at;
    }
}

// Baseline, 4:2:0, the fast DCT TurboJPEG also compresses with. 1 with *size bytes
// in e->scratch, 0 after an error (the encoder is then unusable).
int compress_strips(strip_encoder* e, const uint8_t* pixels, int width, int height, int quality, unsigned long* size) {
    jpeg_compress_struct* c = &e->c;
    if (setjmp(e->err.jump)) {
        jpeg_abort_compress(c);
        return 0;
    }
    e->dest.next_output_byte = e->scratch.data();
    e->dest.free_in_buffer = e->scratch.size();
    c->image_width = static_cast<JDIMENSION>(width);
    c->image_height = static_cast<JDIMENSION>(height);
    c->input_components = 3;
    c->in_color_space = JCS_YCbCr;
    jpeg_set_defaults(c);
    jpeg_set_quality(c, quality, TRUE);
    c->dct_method = JDCT_FASTEST;
    jpeg_set_colorspace(c, JCS_YCbCr);
    c->raw_data_in = TRUE;
    c->comp_info[0].h_samp_factor = 2;
    c->comp_info[0].v_samp_factor = 2;
    for (int i = 1; i < 3; ++i) {
        c->comp_info[i].h_samp_factor = 1;
        c->comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(c, TRUE);
    const strip_geometry g = geometry(width);
    JSAMPROW yr[16], ur[8], vr[8];
    JSAMPARRAY planes[3] = {yr, ur, vr};
    while (c->next_scanline < c->image_height) {
        const int row = static_cast<int>(c->next_scanline);
        fill_strip(pixels, width, height, row, g, e->strip.data(), yr, ur, vr);
        if (jpeg_write_raw_data(c, planes, 16) != 16) {
            jpeg_abort_compress(c);
            return 0;
        }
    }
    jpeg_finish_compress(c);
    *size = static_cast<unsigned long>(e->scratch.size() - e->dest.free_in_buffer);
    return 1;
}

}  // namespace

int gm_jpeg_probe(const void* data, size_t len, int* width, int* height) {
    if (!data || len < 4) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    if (p[0] != 0xFF || p[1] != 0xD8) return 0;
    int w = 0, h = 0, components = 0, scans = 0;
    size_t i = 2;
    for (;;) {
        // Past the last segment with no end marker: a cut file, which only the decoder
        // can tell from a whole one; it refuses a cut scan.
        if (i >= len) break;
        if (p[i] != 0xFF) return 0;
        while (i < len && p[i] == 0xFF) ++i;
        if (i >= len) return 0;
        const uint8_t m = p[i++];
        if (m == 0xD9) break;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // markers without a segment
        if (m == 0x00 || m == 0xD8 || m == 0xDC) return 0;    // stray, a second start, DNL
        if (len - i < 2) return 0;
        const size_t seg = be16(p + i);
        if (seg < 2 || seg > len - i) return 0;
        const uint8_t* s = p + i + 2;
        const size_t n = seg - 2;
        i += seg;
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            // One frame, sequential Huffman coding (baseline or its extended form), 8 bits:
            // a single pass over the data. Progressive, lossless, hierarchical and
            // arithmetic-coded files are refused here.
            if (components || (m != 0xC0 && m != 0xC1) || n < 6 || s[0] != 8) return 0;
            h = static_cast<int>(be16(s + 1));
            w = static_cast<int>(be16(s + 3));
            components = s[5];
            if (w < 1 || h < 1 || components < 1 || components > 4 || n < 6 + 3 * static_cast<size_t>(components))
                return 0;
        } else if (m == 0xDA) {
            // One scan holding every component: the decoder then works a row of blocks at
            // a time, never over a buffer of the whole picture's coefficients.
            if (!components || n < 1 || s[0] != components || ++scans > 1) return 0;
            i = skip_entropy_data(p, len, i);
        }
    }
    if (scans != 1) return 0;
    if (width) *width = w;
    if (height) *height = h;
    return 1;
}

int gm_jpeg_init() {
    tjhandle probe = tjInitDecompress();
    if (!probe) return 0;
    tjDestroy(probe);
    g_ready.store(1);
    return 1;
}

void gm_jpeg_free() {
    g_ready.store(0);
    t_handles.clear();
    t_strips.clear();
    t_picture.clear();
}

int gm_decode_to_frames(const void* data, size_t len, int max_w, int max_h) {
    if (!g_ready.load() || !data || len == 0 || len > kMaxInput) return 0;
    if (max_w > kMaxSide) max_w = kMaxSide;
    if (max_h > kMaxSide) max_h = kMaxSide;
    int width = 0, height = 0;
    if (!gm_jpeg_probe(data, len, &width, &height) || width > max_w || height > max_h) return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    tjhandle h = decoder();
    if (!h) return 0;
    int tw = 0, th = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(h, bytes, static_cast<unsigned long>(len), &tw, &th, &subsamp, &colorspace) != 0) {
        tj_handles::drop(t_handles.dec);
        return 0;
    }
    if (tw != width || th != height) return 0;
    decode_buffer& out = t_picture;
    if (!out.reserve(static_cast<int64_t>(width) * height * 4)) return 0;
    const int rc = tjDecompress2(h, bytes, static_cast<unsigned long>(len), out.pixels, width, width * 4, height,
                                 TJPF_BGRX, TJFLAG_STOPONWARNING);
    // A warning (truncated or corrupt data) leaves a half-grey picture: refuse it.
    if (rc != 0 || tjGetErrorCode(h) == TJERR_WARNING) {
        tj_handles::drop(t_handles.dec);
        return 0;
    }
    return gm_frames_publish(&out.pixels, &out.capacity, width, height);
}

// The picture is converted to JPEG's YCbCr 16 rows at a time, each strip compressed
// while it is still in the cache: no full-size planes are written and read back.
// libyuv's converter is several times faster than the one inside the JPEG library.
int gm_jpeg_encode(const uint8_t* pixels, int width, int height, float quality, void** out, size_t* out_len) {
    if (!out || !out_len) return 0;
    *out = nullptr;
    *out_len = 0;
    if (!g_ready.load() || !pixels || !std::isfinite(quality)) return 0;
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return 0;
    long q = std::lround(static_cast<double>(quality) * 100.0);
    q = q < 1 ? 1 : (q > 100 ? 100 : q);

    // The compressed data goes into the thread's own worst-case block, kept from
    // picture to picture: a fresh block this large per picture comes from the kernel
    // each time and costs a map, page faults and an unmap. The caller gets an
    // exact-size copy.
    const unsigned long cap = tjBufSize(width, height, TJSAMP_420);
    if (cap == static_cast<unsigned long>(-1)) return 0;
    strip_encoder* e = &t_strips;
    const strip_geometry g = geometry(width);
    try {
        if (e->scratch.size() < cap) e->scratch.resize(cap);
        const size_t strip = static_cast<size_t>(g.y_stride) * 16 + static_cast<size_t>(g.c_stride) * 16;
        if (e->strip.size() < strip) e->strip.resize(strip);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!e->make()) return 0;
    unsigned long size = 0;
    if (!compress_strips(e, pixels, width, height, static_cast<int>(q), &size) || size < 1 || size > kMaxOutput) {
        // A failure can leave the compressor mid-stream: start afresh next time.
        e->clear();
        return 0;
    }
    void* exact = std::malloc(size);
    if (!exact) return 0;
    std::memcpy(exact, e->scratch.data(), size);
    *out = exact;
    *out_len = size;
    return 1;
}

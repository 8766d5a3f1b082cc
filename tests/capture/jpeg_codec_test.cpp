#include "capture/jpeg_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <libyuv.h>
#include <pthread.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "capture/frame_store.h"
#include "common/messages.h"
#include "support/hostile_jpeg.h"
#include "support/picture_store_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

class JpegCodec : public gmtest::PictureStoreTest {
protected:
    size_t new_frames() {
        size_t n = 0;
        gm_msg m{};
        while (gm_msgq_take(q, &m)) n += m.id == GM_WM_NEW_FRAME;
        gm_frames_painted();
        return n;
    }
};

// An empty result means the encoder refused. The encoder's buffer is copied and then released with
// std::free, so callers own only the vector.
Bytes encode(const Bytes& px, int w, int h, float quality) {
    void* out = nullptr;
    size_t len = 0;
    if (!gm_jpeg_encode(px.data(), w, h, quality, &out, &len)) return {};
    const auto* p = static_cast<const uint8_t*>(out);
    Bytes jpeg(p, p + len);
    std::free(out);
    return jpeg;
}

// Copies the picture between begin and end of the read, so no test keeps a pointer into the store.
// A null pointer means there is nothing to read, and the read is then not ended. The store fills
// in w and h, which give the size of the copy at four bytes a pixel.
Bytes published(int* w, int* h) {
    const uint8_t* p = gm_frames_begin_read(w, h);
    if (!p) return {};
    Bytes copy(p, p + static_cast<size_t>(*w) * *h * 4);
    gm_frames_end_read();
    return copy;
}

// A picture TurboJPEG makes directly, for sizes our encoder refuses.
Bytes raw_jpeg(int w, int h) {
    Bytes px(static_cast<size_t>(w) * h * 4, 128);
    tjhandle t = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    // An EXPECT, since gtest's ASSERT macros return without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(tjCompress2(t, px.data(), w, w * 4, h, TJPF_BGRX, &buf, &len, TJSAMP_420, 80, 0), 0);
    Bytes jpeg(buf, buf + len);
    tjFree(buf);
    tjDestroy(t);
    return jpeg;
}

// libjpeg's own encoder, with a scan script of its own choosing: progressive, or
// sequential with one scan per component. Files nobody here wrote the layout of.
Bytes libjpeg_file(int w, int h, bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_scan_info per_component[3];
    if (progressive) {
        jpeg_simple_progression(&c);
    } else {
        for (int i = 0; i < 3; ++i) per_component[i] = {1, {i, 0, 0, 0}, 0, 63, 0, 0};
        c.scan_info = per_component;
        c.num_scans = 3;
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
    while (c.next_scanline < c.image_height) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 5 + c.next_scanline);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

// TurboJPEG itself takes the file: a refusal of ours is a choice, not a broken file.
bool turbojpeg_decodes(const Bytes& jpeg) {
    tjhandle t = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    bool ok = tjDecompressHeader3(t, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) == 0;
    if (ok) {
        Bytes px(static_cast<size_t>(w) * h * 4);
        ok = tjDecompress2(t, jpeg.data(), jpeg.size(), px.data(), w, w * 4, h, TJPF_BGRX, TJFLAG_STOPONWARNING) == 0;
    }
    tjDestroy(t);
    return ok;
}

// The offset of the first marker m in a file of ours.
size_t find_marker(const Bytes& jpeg, uint8_t m) {
    for (size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == m) return i;
    return 0;
}

// The header is read marker by marker, and only a baseline file with one scan over
// every component passes: legal progressive and many-scan files from libjpeg and
// hand-made ones are refused, as are broken or odd frame headers.
TEST_F(JpegCodec, ProbeTakesOnlyOneScanBaselineFiles) {
    Bytes px(static_cast<size_t>(641) * 361 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 3 + i / 641);
    const Bytes own = encode(px, 641, 361, 0.8f);
    ASSERT_FALSE(own.empty());
    const size_t sof = find_marker(own, 0xC0);
    ASSERT_GT(sof, 0u);
    auto edited = [&](size_t at, uint8_t value) {
        Bytes b = own;
        b[at] = value;
        return b;
    };
    Bytes two_frames = own;
    two_frames.insert(two_frames.begin() + static_cast<long>(sof), own.begin() + static_cast<long>(sof),
                      own.begin() + static_cast<long>(sof + 2 + ((own[sof + 2] << 8) | own[sof + 3])));
    Bytes long_segment = own;
    long_segment[sof + 2] = 0xFF;  // the frame header claims more bytes than the file has
    Bytes stray = own;
    stray.insert(stray.begin() + static_cast<long>(sof), 0x42);
    const struct {
        const char* what;
        Bytes jpeg;
        bool legal;  // TurboJPEG decodes it
        int want_w, want_h;
    } cases[] = {
        {"the program's own", own, true, 641, 361},
        {"hand-made baseline 4000x3000", gmtest::flat_jpeg(4000, 3000, gmtest::JpegKind::baseline), true, 4000, 3000},
        {"hand-made progressive, 496 scans", gmtest::flat_jpeg(100, 60, gmtest::JpegKind::progressive, 496), true, 0,
         0},
        {"libjpeg progressive", libjpeg_file(96, 64, true), true, 0, 0},
        {"libjpeg one scan per component", libjpeg_file(96, 64, false), true, 0, 0},
        {"baseline with its scan twice", gmtest::flat_jpeg(64, 64, gmtest::JpegKind::repeated, 2), false, 0, 0},
        {"arithmetic coding", edited(sof + 1, 0xC9), false, 0, 0},
        {"lossless", edited(sof + 1, 0xC3), false, 0, 0},
        {"12-bit samples", edited(sof + 4, 12), false, 0, 0},
        {"height 0",
         [&] {
             Bytes b = edited(sof + 5, 0);
             b[sof + 6] = 0;
             return b;
         }(),
         false, 0, 0},
        {"two frame headers", two_frames, false, 0, 0},
        {"segment past the end", long_segment, false, 0, 0},
        {"stray byte between segments", stray, false, 0, 0},
        {"no start marker", edited(1, 0xD9), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(turbojpeg_decodes(c.jpeg), c.legal);
        int w = -1, h = -1;
        EXPECT_EQ(gm_jpeg_probe(c.jpeg.data(), c.jpeg.size(), &w, &h), c.want_w > 0 ? 1 : 0);
        if (c.want_w > 0) {
            EXPECT_EQ(w, c.want_w);
            EXPECT_EQ(h, c.want_h);
        } else {
            EXPECT_EQ(w, -1) << "a refused file leaves the outputs alone";
        }
    }
    // Every cut of a file is read within its bounds (each in a block of exactly its
    // size); a cut inside the headers is refused, and a cut inside the scan is left to
    // the decoder, which refuses it.
    Bytes small_px(static_cast<size_t>(40) * 24 * 4);
    for (size_t i = 0; i < small_px.size(); ++i) small_px[i] = static_cast<uint8_t>(i * 7);
    const Bytes small = encode(small_px, 40, 24, 0.9f);
    const size_t sos = find_marker(small, 0xDA);
    ASSERT_GT(sos, 0u);
    for (size_t n = 0; n < small.size(); ++n) {
        int w = 0, h = 0;
        const Bytes cut(small.begin(), small.begin() + static_cast<long>(n));
        const int r = gm_jpeg_probe(cut.data(), n, &w, &h);
        if (n < sos + 10) {
            EXPECT_EQ(r, 0) << n;
        }
        if (n < small.size() - 2) {
            EXPECT_EQ(gm_decode_to_frames(cut.data(), n), 0) << n;
        }
    }
    EXPECT_EQ(gm_jpeg_probe(nullptr, 100, nullptr, nullptr), 0);
}

// What a sender cannot send is refused from the header: a size over the caller's limit
// in either direction, and every progressive file however small; a refusal leaves the
// store and the window alone, and the next good picture still shows.
TEST_F(JpegCodec, DecodeRefusesOverItsLimitAndProgressiveFromTheHeader) {
    using gmtest::JpegKind;
    const struct {
        const char* what;
        Bytes jpeg;
        int max_w, max_h;
        int ok;
    } cases[] = {
        {"1280x720 in 1280x720", gmtest::flat_jpeg(1280, 720, JpegKind::baseline), 1280, 720, 1},
        {"1281x720 in 1280x720", gmtest::flat_jpeg(1281, 720, JpegKind::baseline), 1280, 720, 0},
        {"1280x721 in 1280x720", gmtest::flat_jpeg(1280, 721, JpegKind::baseline), 1280, 720, 0},
        {"720x1280 in 1280x720", gmtest::flat_jpeg(720, 1280, JpegKind::baseline), 1280, 720, 0},
        {"4096x2160 in 4096x2160", gmtest::flat_jpeg(4096, 2160, JpegKind::baseline), 4096, 2160, 1},
        {"4097x2160 in 4096x2160", gmtest::flat_jpeg(4097, 2160, JpegKind::baseline), 4096, 2160, 0},
        {"8192x8192 in 4096x2160", gmtest::flat_jpeg(8192, 8192, JpegKind::baseline), 4096, 2160, 0},
        {"progressive 8192x8192, 496 scans", gmtest::flat_jpeg(8192, 8192, JpegKind::progressive, 496), 8192, 8192, 0},
        {"progressive 16x16, 2 scans", gmtest::flat_jpeg(16, 16, JpegKind::progressive, 2), 1280, 720, 0},
    };
    Bytes good_px(8 * 8 * 4, 200);
    const Bytes good = encode(good_px, 8, 8, 0.8f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(gm_decode_to_frames(good.data(), good.size()), 1);
        new_frames();
        int w0 = 0, h0 = 0;
        const Bytes before = published(&w0, &h0);
        EXPECT_EQ(gm_decode_to_frames(c.jpeg.data(), c.jpeg.size(), c.max_w, c.max_h), c.ok);
        EXPECT_EQ(new_frames(), static_cast<size_t>(c.ok));
        int w = 0, h = 0;
        const Bytes after = published(&w, &h);
        if (c.ok) {
            EXPECT_EQ(w, c.max_w);
            EXPECT_EQ(h, c.max_h);
            EXPECT_NEAR(after[after.size() / 2 + 1], 128, 1) << "flat mid-grey";
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

// CPU time the thread has used, in milliseconds.
double thread_cpu_ms(pthread_t t) {
    clockid_t id;
    if (pthread_getcpuclockid(t, &id) != 0) return -1;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A reader holding the store's lock (the paint) does not hold up a decode: the decoding
// thread does all its work meanwhile, measured by its own CPU time, and waits only to
// publish. Before, it waited for the lock before it began.
TEST_F(JpegCodec, DecodeRunsWithoutTheStoreLock) {
    const int w = 1920, h = 1080;
    Bytes px(static_cast<size_t>(w) * h * 4);
    uint32_t seed = 7;
    for (auto& b : px) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    const Bytes noisy = encode(px, w, h, 1.0f);
    ASSERT_FALSE(noisy.empty());
    // What one decode of it costs a fresh thread.
    double alone = 0;
    std::thread([&] {
        EXPECT_EQ(gm_decode_to_frames(noisy.data(), noisy.size()), 1);
        alone = thread_cpu_ms(pthread_self());
    }).join();
    new_frames();

    int rw = 0, rh = 0;
    ASSERT_NE(gm_frames_begin_read(&rw, &rh), nullptr);
    int result = -1;
    std::thread t([&] { result = gm_decode_to_frames(noisy.data(), noisy.size()); });
    double used = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (used < alone * 0.8 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        used = thread_cpu_ms(t.native_handle());
    }
    EXPECT_GE(used, alone * 0.8) << "the decode did not run while a reader held the store";
    EXPECT_EQ(new_frames(), 0u);
    gm_frames_end_read();
    t.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(new_frames(), 1u);
}

TEST_F(JpegCodec, SmallPicturesSurviveARoundTrip) {
    struct Case {
        int w, h;
        Bytes px;  // B,G,R,X
    };
    const Case cases[] = {
        {1, 1, {50, 100, 200, 0}},
        // Equal chroma, so 4:2:0 loses nothing but rounding.
        {2, 2, {40, 40, 40, 0, 100, 100, 100, 0, 160, 160, 160, 0, 220, 220, 220, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        const Bytes jpeg = encode(c.px, c.w, c.h, 1.0f);
        // Stops the test before the checks from the end, where size() - 2 would wrap on an empty
        // vector. The four bytes checked are JPEG's start and end markers.
        ASSERT_GT(jpeg.size(), 4u);
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);

        ASSERT_EQ(gm_decode_to_frames(jpeg.data(), jpeg.size()), 1);
        EXPECT_EQ(new_frames(), 1u);
        int w = 0, h = 0;
        const Bytes got = published(&w, &h);
        ASSERT_EQ(w, c.w);
        ASSERT_EQ(h, c.h);
        for (size_t i = 0; i < got.size(); ++i) {
            // The fourth byte of a pixel carries no colour, so its value after decoding is left
            // open.
            if (i % 4 == 3) continue;
            EXPECT_NEAR(got[i], c.px[i], 6) << "byte " << i;
        }
    }
}

TEST_F(JpegCodec, ColourPicturesOfOddSizesComeBackBaseline420) {
    // Smooth saturated colours over odd sizes: the last chroma column and row are half
    // blocks, and a wrong matrix or range would move every pixel far off.
    const int sizes[][2] = {{37, 23}, {641, 361}};
    for (const auto& sz : sizes) {
        const int w = sz[0], h = sz[1];
        SCOPED_TRACE(w);
        Bytes px(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
                // Blue grows along the diagonal, green downwards, and red falls from left to
                // right. The divisors exceed the largest coordinates, so nothing wraps: at 37x23
                // the last blue is 255 * 58 / 60 = 246.
                p[0] = static_cast<uint8_t>(255 * (x + y) / (w + h));
                p[1] = static_cast<uint8_t>(255 * y / h);
                p[2] = static_cast<uint8_t>(255 - 255 * x / w);
                p[3] = 0x5A;
            }
        const Bytes jpeg = encode(px, w, h, 0.8f);
        ASSERT_FALSE(jpeg.empty());
        tjhandle t = tjInitDecompress();
        int jw = 0, jh = 0, sub = -1, cs = -1;
        ASSERT_EQ(tjDecompressHeader3(t, jpeg.data(), jpeg.size(), &jw, &jh, &sub, &cs), 0);
        tjDestroy(t);
        EXPECT_EQ(sub, TJSAMP_420);
        EXPECT_EQ(cs, TJCS_YCbCr);
        bool baseline = false;
        // Looks for the frame header: 0xC0 is baseline, 0xC1 extended and 0xC2 progressive.
        // Scanning through the compressed data works because JPEG follows a 0xFF there with a zero
        // byte or a restart marker, never with one of these.
        for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
            if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC2 || jpeg[i + 1] == 0xC1)) FAIL() << "not baseline";
            if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) baseline = true;
        }
        EXPECT_TRUE(baseline);

        ASSERT_EQ(gm_decode_to_frames(jpeg.data(), jpeg.size()), 1);
        // Called only to drain the notice and mark the frame painted; the count is not checked
        // here.
        new_frames();
        int gw = 0, gh = 0;
        const Bytes got = published(&gw, &gh);
        ASSERT_EQ(gw, w);
        ASSERT_EQ(gh, h);
        long total = 0;
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            if (i % 4 == 3) continue;
            const int d = std::abs(got[i] - px[i]);
            total += d;
            worst = std::max(worst, d);
        }
        // The mean is taken over the three colour bytes of each pixel, so 37x23 has 2553 samples
        // and passes with a summed error up to 7659. The separate limit on the worst byte catches
        // a local fault that the mean would hide.
        EXPECT_LE(static_cast<double>(total) / (static_cast<double>(w) * h * 3), 3.0);
        EXPECT_LE(worst, 40);
    }
}

// The strip-by-strip encoder writes the very file TurboJPEG makes from the same
// full-range 4:2:0 planes (libyuv's conversion of the whole picture): sizes that
// are whole MCUs, odd ones whose last block column and row are padding, one that
// is a single strip, and pictures that end within a strip.
TEST_F(JpegCodec, StripsGiveTheFileOfWholePlanes) {
    const int sizes[][2] = {{1, 1}, {2, 3}, {16, 16}, {17, 9}, {33, 47}, {641, 479}, {1280, 720}, {1920, 1080}};
    tjhandle t = tjInitCompress();
    ASSERT_NE(t, nullptr);
    for (const auto& sz : sizes) {
        const int w = sz[0], h = sz[1];
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Bytes px(static_cast<size_t>(w) * h * 4);
        uint32_t seed = 99;
        for (size_t i = 0; i < px.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            // Turns the byte index into a pixel number; its remainder by w is the column and its
            // quotient the row.
            const size_t pixel = i / 4;
            // Gradients with grain, and a hard edge through the picture.
            px[i] = static_cast<uint8_t>((pixel % static_cast<size_t>(w)) * 3 + (pixel / static_cast<size_t>(w)) +
                                         (seed >> 28) + ((pixel % 97) < 40 ? 90 : 0) + (i % 4) * 50);
        }
        // TurboJPEG reads a luma plane of even width and height; the extra column
        // and row repeat the last ones, as the encoder pads its blocks.
        const int yw = w + (w & 1), yh = h + (h & 1), cw = (w + 1) / 2, ch = (h + 1) / 2;
        // One block holds all three planes in the order Y, U, V. For 17x9 the luma plane is 18x10
        // and each chroma plane 9x5, so 180 + 2 * 45 = 270 bytes.
        Bytes planes(static_cast<size_t>(yw) * yh + 2 * static_cast<size_t>(cw) * ch);
        uint8_t* y = planes.data();
        uint8_t* u = y + static_cast<size_t>(yw) * yh;
        uint8_t* v = u + static_cast<size_t>(cw) * ch;
        // libyuv's ARGB lies in memory as B,G,R,A, which matches these pixels. The J variant gives
        // the full range that JPEG uses.
        ASSERT_EQ(libyuv::ARGBToJ420(px.data(), w * 4, y, yw, u, cw, v, cw, w, h), 0);
        // For w = 17 this copies column 16 into column 17; for an even width it copies the last
        // column onto itself. It has to come before the row copy below, which then carries the
        // padded corner along.
        for (int r = 0; r < h; ++r) y[static_cast<size_t>(r) * yw + yw - 1] = y[static_cast<size_t>(r) * yw + w - 1];
        if (yh > h) std::memcpy(y + static_cast<size_t>(h) * yw, y + static_cast<size_t>(h - 1) * yw, yw);
        const unsigned char* src[3] = {y, u, v};
        const int strides[3] = {yw, cw, cw};
        // The reference takes the integer and our encoder the fraction, so the files match only if
        // 0.8 and 0.7 lead back to exactly 80 and 70. Comparing inside EXPECT_TRUE keeps a failure
        // from printing both files byte by byte.
        for (int quality : {80, 70}) {
            unsigned char* ref = nullptr;
            unsigned long ref_len = 0;
            ASSERT_EQ(tjCompressFromYUVPlanes(t, src, w, strides, h, TJSAMP_420, &ref, &ref_len, quality, 0), 0);
            const Bytes want(ref, ref + ref_len);
            tjFree(ref);
            EXPECT_TRUE(encode(px, w, h, static_cast<float>(quality) / 100.0f) == want) << "quality " << quality;
        }
    }
    tjDestroy(t);
}

TEST_F(JpegCodec, XByteAndQualityOnlyInfluenceWhatTheyShould) {
    const int w = 16, h = 16;
    Bytes a(w * h * 4), b;
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7);
    b = a;
    // Starts at byte 3 and steps by 4, so the two pictures differ only in their X bytes and must
    // give the same file.
    for (size_t i = 3; i < a.size(); i += 4) {
        a[i] = 0;
        b[i] = 255;
    }
    EXPECT_EQ(encode(a, w, h, 0.8f), encode(b, w, h, 0.8f));
    EXPECT_GT(encode(a, w, h, 1.0f).size(), encode(a, w, h, 0.1f).size());
    // Out-of-range qualities are clamped, not refused.
    EXPECT_EQ(encode(a, w, h, 0.0f), encode(a, w, h, 0.01f));
    // Anything above 1 counts as full quality, just as 0 above gives the same file as one percent.
    EXPECT_EQ(encode(a, w, h, 7.0f), encode(a, w, h, 1.0f));
}

TEST_F(JpegCodec, EncodeRefusesSizesOutsideOneTo8192) {
    // Large enough for a full 8193x1 or 1x8193 picture, so the refusal has to come from the size
    // check and not from short input.
    const Bytes px(4 * 8193, 0);
    for (auto [w, h] : {std::pair{0, 1}, {1, 0}, {-3, 2}, {8193, 1}, {1, 8193}}) {
        // Both outputs start with values that a failure must overwrite. The pointer is only
        // compared, never read or freed.
        void* out = reinterpret_cast<void*>(1);
        size_t len = 99;
        EXPECT_EQ(gm_jpeg_encode(px.data(), w, h, 0.8f, &out, &len), 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(len, 0u);
    }
}

TEST_F(JpegCodec, BadInputsFailWithoutPublishingOrTellingTheWindow) {
    Bytes good_px(8 * 8 * 4, 0);
    for (size_t i = 0; i < good_px.size(); ++i) good_px[i] = static_cast<uint8_t>(i);
    const Bytes good = encode(good_px, 8, 8, 0.8f);
    ASSERT_EQ(gm_decode_to_frames(good.data(), good.size()), 1);
    ASSERT_EQ(new_frames(), 1u);

    // A bigger picture whose body is broken after a good header.
    Bytes big_px(64 * 48 * 4);
    for (size_t i = 0; i < big_px.size(); ++i) big_px[i] = static_cast<uint8_t>(i * 13 + i / 97);
    const Bytes big = encode(big_px, 64, 48, 0.9f);
    const Bytes truncated(big.begin(), big.begin() + static_cast<long>(big.size() / 2));
    Bytes garbled(big.begin(), big.end() - 2);
    for (size_t i = garbled.size() / 2; i < garbled.size(); ++i) garbled[i] = 0xFF;
    garbled.insert(garbled.end(), {0xFF, 0xD9});
    const std::string text = "this is not a picture\n";
    const Bytes too_wide = raw_jpeg(9000, 10);

    struct Case {
        const char* what;
        const void* data;
        size_t len;
    };
    const Case cases[] = {
        {"empty", good.data(), 0},
        {"null", nullptr, 10},
        {"text", text.data(), text.size()},
        {"header only", big.data(), 40},
        {"9000x10", too_wide.data(), too_wide.size()},
        {"truncated body", truncated.data(), truncated.size()},
        {"garbled body", garbled.data(), garbled.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int w0 = 0, h0 = 0;
        const Bytes before = published(&w0, &h0);
        EXPECT_EQ(gm_decode_to_frames(c.data, c.len), 0);
        EXPECT_EQ(new_frames(), 0u);
        // A decode that fails part-way never shows: it ran in the thread's own buffer.
        int w = 0, h = 0;
        EXPECT_EQ(published(&w, &h), before);
        EXPECT_EQ(w, 8);
        EXPECT_EQ(h, 8);
        // The failure must not spoil the thread's codec state for the next picture.
        EXPECT_EQ(gm_decode_to_frames(good.data(), good.size()), 1);
        EXPECT_EQ(new_frames(), 1u);
    }
}

TEST_F(JpegCodec, NothingWorksBeforeInitOrAfterFree) {
    const Bytes px(4, 9);
    const Bytes jpeg = encode(px, 1, 1, 0.5f);
    ASSERT_FALSE(jpeg.empty());
    gm_jpeg_free();
    EXPECT_TRUE(encode(px, 1, 1, 0.5f).empty());
    EXPECT_EQ(gm_decode_to_frames(jpeg.data(), jpeg.size()), 0);
    ASSERT_EQ(gm_jpeg_init(), 1);
    EXPECT_EQ(gm_decode_to_frames(jpeg.data(), jpeg.size()), 1);
}

TEST_F(JpegCodec, ThreadsEncodeAndDecodeAtOnce) {
    constexpr int kThreads = 4, kRounds = 30;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            const int w = 32 + t * 8, h = 24;
            Bytes px(static_cast<size_t>(w) * h * 4);
            for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i + t);
            for (int r = 0; r < kRounds; ++r) {
                const Bytes jpeg = encode(px, w, h, 0.7f);
                if (jpeg.empty() || !gm_decode_to_frames(jpeg.data(), jpeg.size())) ++failures[t];
                // A broken picture on one thread must not disturb the others' handles.
                if (gm_decode_to_frames(jpeg.data(), jpeg.size() / 2)) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    int w = 0, h = 0;
    EXPECT_FALSE(published(&w, &h).empty());
    EXPECT_EQ(h, 24);
}

}  // namespace

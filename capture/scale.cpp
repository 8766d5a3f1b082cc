#include "capture/scale.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <atomic>

void gm_fit_within(int w, int h, int max_w, int max_h, int* out_w, int* out_h) {
    if (w < 1) w = 1;
    if (h < 1) h = 1;
    if (w <= max_w && h <= max_h) {
        *out_w = w;
        *out_h = h;
        return;
    }
    int64_t w64 = w;
    int64_t h64 = h;
    int64_t rw;
    int64_t rh;
    if (w64 * max_h < h64 * max_w) {
        rh = max_h;
        rw = (w64 * max_h + h64 / 2) / h64;
    } else {
        rw = max_w;
        rh = (h64 * max_w + w64 / 2) / w64;
    }
    *out_w = rw < 1 ? 1 : static_cast<int>(rw);
    *out_h = rh < 1 ? 1 : static_cast<int>(rh);
}

namespace {

// The rule as written, one block at a time: any sizes, enlarging too.
void downscale_plain(const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w, int dst_h) {
    const size_t src_stride = static_cast<size_t>(src_w) * 4;
    uint8_t* out = dst;
    for (int y = 0; y < dst_h; ++y) {
        int64_t y0 = static_cast<int64_t>(y) * src_h / dst_h;
        int64_t y1 = static_cast<int64_t>(y + 1) * src_h / dst_h;
        if (y1 <= y0) y1 = y0 + 1;
        const uint8_t* rows = src + static_cast<size_t>(y0) * src_stride;
        // A block's right edge, floor((x + 1) * src_w / dst_w), is the next block's left
        // edge; stepping quotient and remainder avoids a division per pixel.
        const int64_t step_q = src_w / dst_w;
        const int64_t step_r = src_w % dst_w;
        int64_t x0 = 0;
        int64_t next = 0;
        int64_t rem = 0;
        for (int x = 0; x < dst_w; ++x) {
            next += step_q;
            rem += step_r;
            if (rem >= dst_w) {
                rem -= dst_w;
                ++next;
            }
            int64_t x1 = next > x0 ? next : x0 + 1;
            // 64-bit sums stay exact for any block size, not only the encoder's small ones.
            uint64_t sb = 0;
            uint64_t sg = 0;
            uint64_t sr = 0;
            const uint8_t* row = rows;
            for (int64_t yy = y0; yy < y1; ++yy, row += src_stride) {
                const uint8_t* p = row + x0 * 4;
                for (int64_t xx = x0; xx < x1; ++xx, p += 4) {
                    sb += p[0];
                    sg += p[1];
                    sr += p[2];
                }
            }
            uint64_t n = static_cast<uint64_t>((x1 - x0) * (y1 - y0));
            out[0] = static_cast<uint8_t>((sb + n / 2) / n);
            out[1] = static_cast<uint8_t>((sg + n / 2) / n);
            out[2] = static_cast<uint8_t>((sr + n / 2) / n);
            out[3] = 0;
            out += 4;
            x0 = next;
        }
    }
}

#if defined(__SSE2__)
// The fast path shrinks only, sources up to this wide, blocks of at most this many
// pixels: the row's running sums then fit 16-bit lanes (255 * 256 < 65536, and
// differences taken modulo 65536 are exact).
constexpr int kFastMaxSrcW = 4096;
constexpr int kFastMaxBlock = 256;

// The rounded mean (s + n/2) / n of a block sum s <= 255n, as
// ((s + n/2) << pre) * mult >> 16 >> post, in 16-bit lanes.
struct divisor {
    uint16_t half = 0, mult = 0;
};
struct row_kind {
    int pre = 0, post = 0;
    divisor by_width[2];  // blocks qx and qx + 1 pixels wide
};

// With m = ceil(2^(16+t) / n) and e = m*n - 2^(16+t) < n, x*m / 2^(16+t) lies in
// [x/n, x/n + x*e / (n * 2^(16+t))), below the next integer when x*e < 2^(16+t);
// one shift t serves both widths of a row, or the fast path is not taken.
bool make_kind(int qx, bool two_widths, int bh, row_kind* k) {
    for (int t = -8; t <= 8; ++t) {
        const int pre = t < 0 ? -t : 0;
        const int64_t scale = int64_t{1} << (16 + t);
        bool ok = true;
        for (int w = 0; w < (two_widths ? 2 : 1) && ok; ++w) {
            const int64_t n = static_cast<int64_t>(qx + w) * bh;
            const int64_t m = (scale + n - 1) / n;
            const int64_t x_max = 255 * n + n / 2;
            ok = m <= 0xFFFF && (x_max << pre) <= 0xFFFF && x_max * (m * n - scale) < scale;
            k->by_width[w].half = static_cast<uint16_t>(n / 2);
            k->by_width[w].mult = static_cast<uint16_t>(m);
        }
        if (ok) {
            k->pre = pre;
            k->post = t > 0 ? t : 0;
            return true;
        }
    }
    return false;
}

// Column sums of bh rows, 16-bit lanes; kRows fixes the count when it is 1 or 2.
template <int kRows>
inline __m128i column_sums(const uint8_t* p, size_t stride, int bh, __m128i* hi) {
    const __m128i zero = _mm_setzero_si128();
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i lo = _mm_unpacklo_epi8(v, zero);
    __m128i h = _mm_unpackhi_epi8(v, zero);
    const int n = kRows ? kRows : bh;
    for (int r = 1; r < n; ++r) {
        p += stride;
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
        h = _mm_add_epi16(h, _mm_unpackhi_epi8(v, zero));
    }
    *hi = h;
    return lo;
}

// Column sum of one pixel over bh rows, in its four 16-bit lanes.
inline __m128i column_sum_one(const uint8_t* q, size_t stride, int bh) {
    __m128i c = _mm_setzero_si128();
    for (int r = 0; r < bh; ++r, q += stride) {
        int v;
        std::memcpy(&v, q, 4);
        c = _mm_add_epi16(c, _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128()));
    }
    return c;
}

// run[i + 1] = run[i] + column sum of pixel i, four pixels at a time.
template <int kRows>
void running_sums(const uint8_t* rows, size_t stride, int bh, int src_w, uint16_t* run) {
    const __m128i zero = _mm_setzero_si128();
    __m128i carry = zero;  // the last running sum, in both halves
    int i = 0;
    for (; i + 4 <= src_w; i += 4) {
        __m128i hi;
        __m128i lo = column_sums<kRows>(rows + static_cast<size_t>(i) * 4, stride, bh, &hi);
        lo = _mm_add_epi16(_mm_add_epi16(lo, _mm_slli_si128(lo, 8)), carry);
        carry = _mm_unpackhi_epi64(lo, lo);
        hi = _mm_add_epi16(_mm_add_epi16(hi, _mm_slli_si128(hi, 8)), carry);
        carry = _mm_unpackhi_epi64(hi, hi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(run + (i + 1) * 4), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(run + (i + 3) * 4), hi);
    }
    for (; i < src_w; ++i) {
        carry = _mm_add_epi16(column_sum_one(rows + static_cast<size_t>(i) * 4, stride, bh), carry);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(run + (i + 1) * 4), carry);
    }
}

// What every row of one shrink shares: the divisors of each block shape, the right
// edge of each destination column's block (its left edge is the previous one's) and
// which blocks are one pixel wider than the narrowest.
struct plan {
    int qx = 0, qy = 0, widest = 0;
    row_kind kinds[2];
    uint16_t edge[kFastMaxSrcW + 1];
    uint8_t widths4[kFastMaxSrcW / 4 + 1];  // bit i: block 4g + i is qx + 1 wide
};

bool make_plan(int src_w, int src_h, int dst_w, int dst_h, plan* p) {
    if (dst_w > src_w || dst_h > src_h || src_w > kFastMaxSrcW) return false;
    p->qx = src_w / dst_w;
    p->qy = src_h / dst_h;
    const bool two_widths = src_w % dst_w != 0, two_heights = src_h % dst_h != 0;
    p->widest = p->qx + two_widths;
    if (static_cast<int64_t>(p->widest) * (p->qy + two_heights) > kFastMaxBlock) return false;
    if (!make_kind(p->qx, two_widths, p->qy, &p->kinds[0])) return false;
    if (two_heights && !make_kind(p->qx, two_widths, p->qy + 1, &p->kinds[1])) return false;
    p->edge[0] = 0;
    for (int x = 0; x < dst_w; ++x) p->edge[x + 1] = static_cast<uint16_t>(static_cast<int64_t>(x + 1) * src_w / dst_w);
    for (int g = 0; g < (dst_w + 3) / 4; ++g) {
        unsigned bits = 0;
        for (int i = 0, x = 4 * g; i < 4 && x < dst_w; ++i, ++x)
            bits |= static_cast<unsigned>(p->edge[x + 1] - p->edge[x] - p->qx) << i;
        p->widths4[g] = static_cast<uint8_t>(bits);
    }
    return true;
}

// Halves and multipliers, four lanes per block, for blocks qx + bit wide; byte 3 gets 0.
template <int kBlocks>
void divisor_lanes(const row_kind& k, unsigned bits, uint16_t* half, uint16_t* mult) {
    for (int i = 0; i < kBlocks; ++i) {
        const divisor& d = k.by_width[(bits >> i) & 1];
        for (int c = 0; c < 4; ++c) {
            half[i * 4 + c] = c < 3 ? d.half : 0;
            mult[i * 4 + c] = c < 3 ? d.mult : 0;
        }
    }
}

inline __m128i means_sse2(__m128i sums, __m128i half, __m128i mult, __m128i pre, __m128i post) {
    const __m128i x = _mm_sll_epi16(_mm_add_epi16(sums, half), pre);
    return _mm_packus_epi16(_mm_srl_epi16(_mm_mulhi_epu16(x, mult), post), _mm_setzero_si128());
}

inline __m128i lanes_at(const uint16_t* sums, int pixel) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sums + pixel * 4));
}

// Source rows of destination row y.
struct row_span {
    const uint8_t* rows;
    int bh;
};
inline row_span rows_of(const uint8_t* src, int src_w, int src_h, int dst_h, int y) {
    const int64_t y0 = static_cast<int64_t>(y) * src_h / dst_h;
    const int64_t y1 = static_cast<int64_t>(y + 1) * src_h / dst_h;
    return {src + static_cast<size_t>(y0) * src_w * 4, static_cast<int>(y1 - y0)};
}

// Per destination row: sum its source rows into running column sums (one pass over
// the source), then each block is the difference of two running sums.
void rows_sse2(const plan& p, const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w, int dst_h) {
    alignas(16) uint16_t run[(kFastMaxSrcW + 4) * 4];
    alignas(16) uint16_t lanes[2][4][2][8];  // [kind][widths of two blocks][half, mult]
    for (int kind = 0; kind < 2; ++kind)
        for (unsigned pair = 0; pair < 4; ++pair)
            divisor_lanes<2>(p.kinds[kind], pair, lanes[kind][pair][0], lanes[kind][pair][1]);
    const size_t stride = static_cast<size_t>(src_w) * 4;
    for (int y = 0; y < dst_h; ++y) {
        const row_span r = rows_of(src, src_w, src_h, dst_h, y);

        // run[i] = lane-wise sum of the first i pixels of the block rows, modulo 65536.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(run), _mm_setzero_si128());
        switch (r.bh) {
        case 1: running_sums<1>(r.rows, stride, r.bh, src_w, run); break;
        case 2: running_sums<2>(r.rows, stride, r.bh, src_w, run); break;
        default: running_sums<0>(r.rows, stride, r.bh, src_w, run); break;
        }

        const int kind = r.bh - p.qy;
        const __m128i pre = _mm_cvtsi32_si128(p.kinds[kind].pre), post = _mm_cvtsi32_si128(p.kinds[kind].post);
        auto mean = [&](__m128i sums, int pair) {
            return means_sse2(sums, _mm_load_si128(reinterpret_cast<const __m128i*>(lanes[kind][pair][0])),
                              _mm_load_si128(reinterpret_cast<const __m128i*>(lanes[kind][pair][1])), pre, post);
        };
        uint8_t* out = dst + static_cast<size_t>(y) * dst_w * 4;
        int x = 0;
        for (; x + 2 <= dst_w; x += 2, out += 8) {
            const int e0 = p.edge[x], e1 = p.edge[x + 1], e2 = p.edge[x + 2];
            const __m128i mid = lanes_at(run, e1);
            const __m128i sums =
                _mm_sub_epi16(_mm_unpacklo_epi64(mid, lanes_at(run, e2)), _mm_unpacklo_epi64(lanes_at(run, e0), mid));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), mean(sums, p.widths4[x / 4] >> (x & 2) & 3));
        }
        if (x < dst_w) {
            const int e0 = p.edge[x], e1 = p.edge[x + 1];
            const int v = _mm_cvtsi128_si32(mean(_mm_sub_epi16(lanes_at(run, e1), lanes_at(run, e0)), e1 - e0 - p.qx));
            std::memcpy(out, &v, 4);
        }
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define GM_HAVE_AVX2_PATH 1
#define GM_AVX2 __attribute__((target("avx2")))

// Four blocks' sums to their means; the result's low 16 bytes are the four pixels.
GM_AVX2 inline __m128i means_avx2(__m256i sums, const uint16_t* half, const uint16_t* mult, __m128i pre, __m128i post) {
    const __m256i x =
        _mm256_sll_epi16(_mm256_add_epi16(sums, _mm256_load_si256(reinterpret_cast<const __m256i*>(half))), pre);
    const __m256i m =
        _mm256_srl_epi16(_mm256_mulhi_epu16(x, _mm256_load_si256(reinterpret_cast<const __m256i*>(mult))), post);
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(m, _mm256_setzero_si256()), 0x08));
}

// One pixel's sums to its mean, with the first block's lanes of a four-block table.
inline int mean_of_one(__m128i sums, const uint16_t* half, const uint16_t* mult, __m128i pre, __m128i post) {
    return _mm_cvtsi128_si32(means_sse2(sums, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(half)),
                                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(mult)), pre, post));
}

// Column sums of bh rows, four pixels at a time.
template <int kRows>
GM_AVX2 inline __m256i column_sums_avx2(const uint8_t* q, size_t stride, int bh) {
    __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    const int n = kRows ? kRows : bh;
    for (int r = 1; r < n; ++r) {
        q += stride;
        c = _mm256_add_epi16(c, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
    }
    return c;
}

// The running sums four pixels at a time: a prefix inside the vector, then the carry,
// which is its own one-add chain so the loop is not bound by the prefix's latency.
template <int kRows>
GM_AVX2 void running_sums_avx2(const uint8_t* rows, size_t stride, int bh, int src_w, uint16_t* run) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i carry = zero;  // the last running sum, in all four pixels
    int i = 0;
    for (; i + 4 <= src_w; i += 4) {
        __m256i c = column_sums_avx2<kRows>(rows + static_cast<size_t>(i) * 4, stride, bh);
        c = _mm256_add_epi16(c, _mm256_slli_si256(c, 8));  // p0, p0+p1 | p2, p2+p3
        c = _mm256_add_epi16(c, _mm256_blend_epi32(zero, _mm256_permute4x64_epi64(c, 0x50), 0xF0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(run + (i + 1) * 4), _mm256_add_epi16(c, carry));
        carry = _mm256_add_epi16(carry, _mm256_permute4x64_epi64(c, 0xFF));
    }
    __m128i last = _mm256_castsi256_si128(carry);
    for (; i < src_w; ++i) {
        last = _mm_add_epi16(column_sum_one(rows + static_cast<size_t>(i) * 4, stride, bh), last);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(run + (i + 1) * 4), last);
    }
}

// Blocks at most two pixels wide (shrinking by up to half across, as 1920 to 1280):
// a block is its first column's sum plus, when two wide, the next one's, so no
// running total is needed.
template <int kRows>
GM_AVX2 void column_row_avx2(const uint8_t* rows, size_t stride, int bh, int src_w, uint16_t* col) {
    int i = 0;
    for (; i + 4 <= src_w; i += 4)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(col + i * 4),
                            column_sums_avx2<kRows>(rows + static_cast<size_t>(i) * 4, stride, bh));
    for (; i < src_w; ++i)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(col + i * 4),
                         column_sum_one(rows + static_cast<size_t>(i) * 4, stride, bh));
}

template <bool kNarrow, int kRows>
GM_AVX2 void sum_row(const uint8_t* rows, size_t stride, int bh, int src_w, uint16_t* sums) {
    if (kNarrow)
        column_row_avx2<kRows>(rows, stride, bh, src_w, sums);
    else
        running_sums_avx2<kRows>(rows, stride, bh, src_w, sums);
}

template <bool kNarrow>
GM_AVX2 void rows_avx2(const plan& p, const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w, int dst_h) {
    // Running sums start with a zero pixel; column sums end with one, read beside the
    // last column and masked off.
    alignas(32) uint16_t sums[(kFastMaxSrcW + 4) * 4];
    alignas(32) uint16_t lanes[2][16][2][16];  // [kind][widths of four blocks][half, mult]
    alignas(32) uint16_t second[16][16];       // all ones where a block takes its second column
    for (int kind = 0; kind < 2; ++kind)
        for (unsigned bits = 0; bits < 16; ++bits)
            divisor_lanes<4>(p.kinds[kind], bits, lanes[kind][bits][0], lanes[kind][bits][1]);
    for (unsigned bits = 0; bits < 16; ++bits)
        for (int i = 0; i < 16; ++i) second[bits][i] = p.qx + ((bits >> (i / 4)) & 1) == 2 ? 0xFFFF : 0;
    std::memset(kNarrow ? sums + src_w * 4 : sums, 0, 8);
    const size_t stride = static_cast<size_t>(src_w) * 4;
    for (int y = 0; y < dst_h; ++y) {
        const row_span r = rows_of(src, src_w, src_h, dst_h, y);
        switch (r.bh) {
        case 1: sum_row<kNarrow, 1>(r.rows, stride, 1, src_w, sums); break;
        case 2: sum_row<kNarrow, 2>(r.rows, stride, 2, src_w, sums); break;
        default: sum_row<kNarrow, 0>(r.rows, stride, r.bh, src_w, sums); break;
        }

        const int kind = r.bh - p.qy;
        const __m128i pre = _mm_cvtsi32_si128(p.kinds[kind].pre), post = _mm_cvtsi32_si128(p.kinds[kind].post);
        uint8_t* out = dst + static_cast<size_t>(y) * dst_w * 4;
        int x = 0;
        for (; x + 4 <= dst_w; x += 4, out += 16) {
            const uint16_t* e = p.edge + x;
            const unsigned bits = p.widths4[x / 4];
            __m256i block;
            if (kNarrow) {
                // Columns e and e + 1 of blocks 0 and 2, then of blocks 1 and 3.
                auto pair_at = [&sums](int c) {
                    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + c * 4));
                };
                const __m256i b02 = _mm256_inserti128_si256(_mm256_castsi128_si256(pair_at(e[0])), pair_at(e[2]), 1);
                const __m256i b13 = _mm256_inserti128_si256(_mm256_castsi128_si256(pair_at(e[1])), pair_at(e[3]), 1);
                const __m256i take = _mm256_load_si256(reinterpret_cast<const __m256i*>(second[bits]));
                block = _mm256_add_epi16(_mm256_unpacklo_epi64(b02, b13),
                                         _mm256_and_si256(_mm256_unpackhi_epi64(b02, b13), take));
            } else {
                const __m128i b01 = _mm_unpacklo_epi64(lanes_at(sums, e[1]), lanes_at(sums, e[2]));
                const __m128i b23 = _mm_unpacklo_epi64(lanes_at(sums, e[3]), lanes_at(sums, e[4]));
                const __m256i right = _mm256_inserti128_si256(_mm256_castsi128_si256(b01), b23, 1);
                const __m256i left = _mm256_blend_epi32(_mm256_permute4x64_epi64(right, 0x90),
                                                        _mm256_castsi128_si256(lanes_at(sums, e[0])), 0x03);
                block = _mm256_sub_epi16(right, left);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                             means_avx2(block, lanes[kind][bits][0], lanes[kind][bits][1], pre, post));
        }
        for (; x < dst_w; ++x, out += 4) {
            const int e0 = p.edge[x], bit = p.edge[x + 1] - e0 - p.qx;
            __m128i block;
            if (kNarrow) {
                const __m128i both = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + e0 * 4));
                block = _mm_add_epi16(both, _mm_and_si128(_mm_srli_si128(both, 8), lanes_at(second[bit], 0)));
            } else {
                block = _mm_sub_epi16(lanes_at(sums, p.edge[x + 1]), lanes_at(sums, e0));
            }
            const int v = mean_of_one(block, lanes[kind][bit][0], lanes[kind][bit][1], pre, post);
            std::memcpy(out, &v, 4);
        }
    }
}

bool detect_avx2() {
    __builtin_cpu_init();  // this may run among other static constructors
    return __builtin_cpu_supports("avx2");
}
const bool g_has_avx2 = detect_avx2();
std::atomic<bool> g_avx2{g_has_avx2};
#endif

bool downscale_fast(const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w, int dst_h) {
    plan p;
    if (!make_plan(src_w, src_h, dst_w, dst_h, &p)) return false;
#if defined(GM_HAVE_AVX2_PATH)
    if (g_avx2.load(std::memory_order_relaxed)) {
        if (p.widest <= 2)
            rows_avx2<true>(p, src, src_w, src_h, dst, dst_w, dst_h);
        else
            rows_avx2<false>(p, src, src_w, src_h, dst, dst_w, dst_h);
        return true;
    }
#endif
    rows_sse2(p, src, src_w, src_h, dst, dst_w, dst_h);
    return true;
}
#endif

}  // namespace

void gm_box_downscale(const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w, int dst_h) {
    if (!src || !dst || src_w < 1 || src_h < 1 || dst_w < 1 || dst_h < 1) return;
#if defined(__SSE2__)
    if (downscale_fast(src, src_w, src_h, dst, dst_w, dst_h)) return;
#endif
    downscale_plain(src, src_w, src_h, dst, dst_w, dst_h);
}

bool gm_box_downscale_allow_avx2(bool allow) {
#if defined(GM_HAVE_AVX2_PATH)
    g_avx2.store(allow && g_has_avx2, std::memory_order_relaxed);
    return g_has_avx2;
#else
    (void)allow;
    return false;
#endif
}

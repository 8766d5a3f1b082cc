#include "capture/scale.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    __m128i c = zero;
    const uint8_t* p = rows + static_cast<size_t>(i) * 4;
    for (int r = 0; r < bh; ++r, p += stride) {
      int v;
      std::memcpy(&v, p, 4);
      c = _mm_add_epi16(c, _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero));
    }
    carry = _mm_add_epi16(c, carry);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(run + (i + 1) * 4), carry);
  }
}

// Per destination row: sum its source rows into running column sums (one pass over
// the source), then each block is the difference of two running sums.
bool downscale_fast(const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w, int dst_h) {
  if (dst_w > src_w || dst_h > src_h || src_w > kFastMaxSrcW) return false;
  const int qx = src_w / dst_w, qy = src_h / dst_h;
  const bool two_widths = src_w % dst_w != 0, two_heights = src_h % dst_h != 0;
  if (static_cast<int64_t>(qx + two_widths) * (qy + two_heights) > kFastMaxBlock) return false;
  row_kind kinds[2];
  if (!make_kind(qx, two_widths, qy, &kinds[0])) return false;
  if (two_heights && !make_kind(qx, two_widths, qy + 1, &kinds[1])) return false;

  // Right edge of each destination column's block; the left edge is the previous one's.
  uint16_t edge[kFastMaxSrcW + 1];
  edge[0] = 0;
  for (int x = 0; x < dst_w; ++x)
    edge[x + 1] = static_cast<uint16_t>(static_cast<int64_t>(x + 1) * src_w / dst_w);

  alignas(16) uint16_t run[(kFastMaxSrcW + 4) * 4];
  const size_t stride = static_cast<size_t>(src_w) * 4;
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < dst_h; ++y) {
    const int64_t y0 = static_cast<int64_t>(y) * src_h / dst_h;
    const int64_t y1 = static_cast<int64_t>(y + 1) * src_h / dst_h;
    const int bh = static_cast<int>(y1 - y0);
    const uint8_t* rows = src + static_cast<size_t>(y0) * stride;

    // run[i] = lane-wise sum of the first i pixels of the block rows, modulo 65536.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(run), zero);
    switch (bh) {
      case 1: running_sums<1>(rows, stride, bh, src_w, run); break;
      case 2: running_sums<2>(rows, stride, bh, src_w, run); break;
      default: running_sums<0>(rows, stride, bh, src_w, run); break;
    }

    // Halves and multipliers for each pair of neighbouring widths; byte 3 gets 0.
    const row_kind& k = kinds[bh - qy];
    __m128i half[4], mult[4];
    for (int pair = 0; pair < 4; ++pair) {
      const divisor& a = k.by_width[pair & 1];
      const divisor& b = k.by_width[pair >> 1];
      half[pair] = _mm_setr_epi16(static_cast<short>(a.half), static_cast<short>(a.half),
                                  static_cast<short>(a.half), 0, static_cast<short>(b.half),
                                  static_cast<short>(b.half), static_cast<short>(b.half), 0);
      mult[pair] = _mm_setr_epi16(static_cast<short>(a.mult), static_cast<short>(a.mult),
                                  static_cast<short>(a.mult), 0, static_cast<short>(b.mult),
                                  static_cast<short>(b.mult), static_cast<short>(b.mult), 0);
    }
    const __m128i pre = _mm_cvtsi32_si128(k.pre), post = _mm_cvtsi32_si128(k.post);
    auto at = [&](int e) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(run + e * 4)); };
    auto means = [&](__m128i sums, int pair) {
      const __m128i x = _mm_sll_epi16(_mm_add_epi16(sums, half[pair]), pre);
      return _mm_packus_epi16(_mm_srl_epi16(_mm_mulhi_epu16(x, mult[pair]), post), zero);
    };

    uint8_t* out = dst + static_cast<size_t>(y) * dst_w * 4;
    int x = 0;
    for (; x + 2 <= dst_w; x += 2, out += 8) {
      const int e0 = edge[x], e1 = edge[x + 1], e2 = edge[x + 2];
      const __m128i mid = at(e1);
      const __m128i sums = _mm_sub_epi16(_mm_unpacklo_epi64(mid, at(e2)), _mm_unpacklo_epi64(at(e0), mid));
      const int pair = (e1 - e0 - qx) | (e2 - e1 - qx) << 1;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), means(sums, pair));
    }
    if (x < dst_w) {
      const int e0 = edge[x], e1 = edge[x + 1];
      const int v = _mm_cvtsi128_si32(means(_mm_sub_epi16(at(e1), at(e0)), e1 - e0 - qx));
      std::memcpy(out, &v, 4);
    }
  }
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

#include "capture/scale.h"

#include <cstddef>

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

void gm_box_downscale(const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w, int dst_h) {
  if (!src || !dst || src_w < 1 || src_h < 1 || dst_w < 1 || dst_h < 1) return;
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

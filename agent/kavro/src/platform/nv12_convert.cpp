#include "platform/nv12_convert.h"

#include <cmath>

namespace platform {
namespace {

constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr int kShift = 15;
constexpr double kOne = 1 << kShift;

constexpr int q(double v) { return static_cast<int>(v * kOne + (v < 0 ? -0.5 : 0.5)); }

// Luma: 219 / 255 of the weighted sum; chroma: 224 / 255 of the scaled differences.
constexpr int kYR = q(219.0 / 255 * kKr), kYG = q(219.0 / 255 * kKg), kYB = q(219.0 / 255 * kKb);
constexpr int kUR = q(-224.0 / 255 * kKr / (2 * (1 - kKb))), kUG = q(-224.0 / 255 * kKg / (2 * (1 - kKb))),
              kUB = q(224.0 / 255 * 0.5);
constexpr int kVR = q(224.0 / 255 * 0.5), kVG = q(-224.0 / 255 * kKg / (2 * (1 - kKr))),
              kVB = q(-224.0 / 255 * kKb / (2 * (1 - kKr)));

inline uint8_t luma(const uint8_t* p) {
  return static_cast<uint8_t>((kYR * p[2] + kYG * p[1] + kYB * p[0] + (16 << kShift) + (1 << (kShift - 1))) >> kShift);
}

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

Ycc bt709_video(uint8_t r, uint8_t g, uint8_t b) {
  double y = kKr * r + kKg * g + kKb * b;
  return {16 + 219.0 / 255 * y, 128 + 224.0 / 255 * (b - y) / (2 * (1 - kKb)),
          128 + 224.0 / 255 * (r - y) / (2 * (1 - kKr))};
}

void bgra_to_nv12(const uint8_t* bgra, size_t bgra_stride, uint32_t w, uint32_t h, const PixelBuffer& dst) {
  uint8_t* y_plane = dst.data(0);
  uint8_t* uv_plane = dst.data(1);
  const size_t y_stride = dst.stride(0), uv_stride = dst.stride(1);
  for (uint32_t row = 0; row < h; row += 2) {
    const uint8_t* s0 = bgra + size_t{row} * bgra_stride;
    const bool pair = row + 1 < h;
    const uint8_t* s1 = pair ? s0 + bgra_stride : s0;
    uint8_t* y0 = y_plane + size_t{row} * y_stride;
    uint8_t* y1 = pair ? y0 + y_stride : y0;
    uint8_t* uv = uv_plane + size_t{row / 2} * uv_stride;
    uint32_t x = 0;
    for (; x + 1 < w; x += 2) {
      const uint8_t* a = s0 + size_t{x} * 4;
      const uint8_t* b = s1 + size_t{x} * 4;
      y0[x] = luma(a);
      y0[x + 1] = luma(a + 4);
      y1[x] = luma(b);
      y1[x + 1] = luma(b + 4);
      const int sb = a[0] + a[4] + b[0] + b[4];
      const int sg = a[1] + a[5] + b[1] + b[5];
      const int sr = a[2] + a[6] + b[2] + b[6];
      constexpr int round = (128 << (kShift + 2)) + (1 << (kShift + 1));
      uv[x] = clamp8((kUR * sr + kUG * sg + kUB * sb + round) >> (kShift + 2));
      uv[x + 1] = clamp8((kVR * sr + kVG * sg + kVB * sb + round) >> (kShift + 2));
    }
    if (x < w) {  // odd width: the last column forms its own block
      const uint8_t* a = s0 + size_t{x} * 4;
      const uint8_t* b = s1 + size_t{x} * 4;
      y0[x] = luma(a);
      y1[x] = luma(b);
      const int sb = 2 * (a[0] + b[0]), sg = 2 * (a[1] + b[1]), sr = 2 * (a[2] + b[2]);
      constexpr int round = (128 << (kShift + 2)) + (1 << (kShift + 1));
      uv[x] = clamp8((kUR * sr + kUG * sg + kUB * sb + round) >> (kShift + 2));
      uv[x + 1] = clamp8((kVR * sr + kVG * sg + kVB * sb + round) >> (kShift + 2));
    }
  }
}

}  // namespace platform

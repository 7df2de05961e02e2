#include "platform/nv12_convert.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace platform {
namespace {

constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr int kShift = 15;
constexpr double kOne = 1 << kShift;

constexpr int16_t q(double v) { return static_cast<int16_t>(v * kOne + (v < 0 ? -0.5 : 0.5)); }

// Luma: 219 / 255 of the weighted sum; chroma: 224 / 255 of the scaled differences.
constexpr int16_t kYR = q(219.0 / 255 * kKr), kYG = q(219.0 / 255 * kKg), kYB = q(219.0 / 255 * kKb);
constexpr int16_t kUR = q(-224.0 / 255 * kKr / (2 * (1 - kKb))), kUG = q(-224.0 / 255 * kKg / (2 * (1 - kKb))),
              kUB = q(224.0 / 255 * 0.5);
constexpr int16_t kVR = q(224.0 / 255 * 0.5), kVG = q(-224.0 / 255 * kKg / (2 * (1 - kKr))),
              kVB = q(-224.0 / 255 * kKb / (2 * (1 - kKr)));

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

Ycc bt709_video(uint8_t r, uint8_t g, uint8_t b) {
  double y = kKr * r + kKg * g + kKb * b;
  return {16 + 219.0 / 255 * y, 128 + 224.0 / 255 * (b - y) / (2 * (1 - kKb)),
          128 + 224.0 / 255 * (r - y) / (2 * (1 - kKr))};
}

namespace {

// One row of luma, scalar: the tail of a row, and the reference for the SSE2 path.
void luma_row_scalar(const uint8_t* src, uint8_t* dst, uint32_t from, uint32_t w) {
  for (uint32_t x = from; x < w; ++x) {
    const uint32_t b = src[4 * x], g = src[4 * x + 1], r = src[4 * x + 2];
    dst[x] = static_cast<uint8_t>((kYR * r + kYG * g + kYB * b + (16u << kShift) + (1u << (kShift - 1))) >> kShift);
  }
}

// One row of interleaved Cb Cr from two source rows, blocks [from, pairs), scalar.
void chroma_row_scalar(const uint8_t* s0, const uint8_t* s1, uint8_t* uv, uint32_t from, uint32_t pairs) {
  constexpr int round = (128 << (kShift + 2)) + (1 << (kShift + 1));
  for (uint32_t i = from; i < pairs; ++i) {
    const uint8_t* a = s0 + 8 * i;
    const uint8_t* b = s1 + 8 * i;
    const int sb = a[0] + a[4] + b[0] + b[4];
    const int sg = a[1] + a[5] + b[1] + b[5];
    const int sr = a[2] + a[6] + b[2] + b[6];
    uv[2 * i] = clamp8((kUR * sr + kUG * sg + kUB * sb + round) >> (kShift + 2));
    uv[2 * i + 1] = clamp8((kVR * sr + kVG * sg + kVB * sb + round) >> (kShift + 2));
  }
}

// Adds neighbouring 32-bit lanes of two madd results: [a0+a1, a2+a3, b0+b1, b2+b3].
inline __m128i pair_sums(__m128i a, __m128i b) {
  const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Luma of four pixels as 32-bit lanes.
inline __m128i luma4(__m128i px, __m128i coef, __m128i add) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), coef);
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), coef);
  return _mm_srai_epi32(_mm_add_epi32(pair_sums(lo, hi), add), kShift);
}

void luma_row(const uint8_t* src, uint8_t* dst, uint32_t w) {
  const __m128i coef = _mm_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m128i add = _mm_set1_epi32((16 << kShift) + (1 << (kShift - 1)));
  uint32_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const auto* p = reinterpret_cast<const __m128i*>(src + 4 * x);
    const __m128i a = luma4(_mm_loadu_si128(p), coef, add), b = luma4(_mm_loadu_si128(p + 1), coef, add);
    const __m128i c = luma4(_mm_loadu_si128(p + 2), coef, add), d = luma4(_mm_loadu_si128(p + 3), coef, add);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                     _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
  }
  luma_row_scalar(src, dst, x, w);
}

// Cb Cr of the two 2 x 2 blocks in four pixels of two rows: [cb0, cr0, cb1, cr1].
inline __m128i chroma2(__m128i r0, __m128i r1, __m128i cu, __m128i cv, __m128i add) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i left = _mm_add_epi16(_mm_unpacklo_epi8(r0, zero), _mm_unpacklo_epi8(r1, zero));
  const __m128i right = _mm_add_epi16(_mm_unpackhi_epi8(r0, zero), _mm_unpackhi_epi8(r1, zero));
  const __m128i sums = _mm_add_epi16(_mm_unpacklo_epi64(left, right), _mm_unpackhi_epi64(left, right));
  const __m128i both = pair_sums(_mm_madd_epi16(sums, cu), _mm_madd_epi16(sums, cv));  // cb0 cb1 cr0 cr1
  return _mm_srai_epi32(_mm_add_epi32(_mm_shuffle_epi32(both, _MM_SHUFFLE(3, 1, 2, 0)), add), kShift + 2);
}

void chroma_row(const uint8_t* s0, const uint8_t* s1, uint8_t* uv, uint32_t pairs) {
  const __m128i cu = _mm_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
  const __m128i cv = _mm_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
  const __m128i add = _mm_set1_epi32((128 << (kShift + 2)) + (1 << (kShift + 1)));
  uint32_t i = 0;
  for (; i + 8 <= pairs; i += 8) {
    const auto* a = reinterpret_cast<const __m128i*>(s0 + 8 * i);
    const auto* b = reinterpret_cast<const __m128i*>(s1 + 8 * i);
    __m128i v[4];
    for (int k = 0; k < 4; ++k) v[k] = chroma2(_mm_loadu_si128(a + k), _mm_loadu_si128(b + k), cu, cv, add);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i),
                     _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3])));
  }
  chroma_row_scalar(s0, s1, uv, i, pairs);
}

// The same with AVX2, eight pixels to a register. The arithmetic is the SSE2 path's, so
// the results are identical; the in-lane packs leave four-pixel groups in the order
// 0 2 4 6 | 1 3 5 7, which one permute puts right.
__attribute__((target("avx2"))) inline __m256i pair_sums8(__m256i a, __m256i b) {
  const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
  return _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                          _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

__attribute__((target("avx2"))) inline __m256i luma8(__m256i px, __m256i coef, __m256i add) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), coef);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), coef);
  return _mm256_srai_epi32(_mm256_add_epi32(pair_sums8(lo, hi), add), kShift);
}

__attribute__((target("avx2"))) inline __m256i pack_groups(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

__attribute__((target("avx2"))) void luma_row_avx2(const uint8_t* src, uint8_t* dst, uint32_t w) {
  const __m256i coef = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m256i add = _mm256_set1_epi32((16 << kShift) + (1 << (kShift - 1)));
  uint32_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const auto* p = reinterpret_cast<const __m256i*>(src + 4 * x);
    const __m256i a = luma8(_mm256_loadu_si256(p), coef, add), b = luma8(_mm256_loadu_si256(p + 1), coef, add);
    const __m256i c = luma8(_mm256_loadu_si256(p + 2), coef, add), d = luma8(_mm256_loadu_si256(p + 3), coef, add);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), pack_groups(a, b, c, d));
  }
  if (x < w) luma_row(src + 4 * x, dst + x, w - x);
}

__attribute__((target("avx2"))) inline __m256i chroma4(__m256i r0, __m256i r1, __m256i cu, __m256i cv, __m256i add) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i left = _mm256_add_epi16(_mm256_unpacklo_epi8(r0, zero), _mm256_unpacklo_epi8(r1, zero));
  const __m256i right = _mm256_add_epi16(_mm256_unpackhi_epi8(r0, zero), _mm256_unpackhi_epi8(r1, zero));
  const __m256i sums = _mm256_add_epi16(_mm256_unpacklo_epi64(left, right), _mm256_unpackhi_epi64(left, right));
  const __m256i both = pair_sums8(_mm256_madd_epi16(sums, cu), _mm256_madd_epi16(sums, cv));
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_shuffle_epi32(both, _MM_SHUFFLE(3, 1, 2, 0)), add), kShift + 2);
}

__attribute__((target("avx2"))) void chroma_row_avx2(const uint8_t* s0, const uint8_t* s1, uint8_t* uv,
                                                     uint32_t pairs) {
  const __m256i cu = _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
  const __m256i cv = _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
  const __m256i add = _mm256_set1_epi32((128 << (kShift + 2)) + (1 << (kShift + 1)));
  uint32_t i = 0;
  for (; i + 16 <= pairs; i += 16) {
    const auto* a = reinterpret_cast<const __m256i*>(s0 + 8 * i);
    const auto* b = reinterpret_cast<const __m256i*>(s1 + 8 * i);
    __m256i v[4];
    for (int k = 0; k < 4; ++k) v[k] = chroma4(_mm256_loadu_si256(a + k), _mm256_loadu_si256(b + k), cu, cv, add);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + 2 * i), pack_groups(v[0], v[1], v[2], v[3]));
  }
  if (i < pairs) chroma_row(s0 + 8 * i, s1 + 8 * i, uv + 2 * i, pairs - i);
}

}  // namespace

namespace {

using detail::Simd;

// Row pairs one after the other, luma and chroma together, so that each source row is
// read from memory once rather than once for each plane.
void convert_rows(const uint8_t* bgra, size_t bgra_stride, PixelRect a, const PixelBuffer& dst, Simd simd) {
  const uint32_t w = a.w, h = a.h;
  const size_t y_stride = dst.stride(0), uv_stride = dst.stride(1);
  uint8_t* y_plane = dst.data(0) + size_t{a.y} * y_stride + a.x;
  uint8_t* uv_plane = dst.data(1) + size_t{a.y / 2} * uv_stride + a.x;
  for (uint32_t row = 0; row < h; row += 2) {
    const uint8_t* s0 = bgra + size_t{row} * bgra_stride;
    const uint8_t* s1 = row + 1 < h ? s0 + bgra_stride : s0;
    uint8_t* uv = uv_plane + size_t{row / 2} * uv_stride;
    for (uint32_t r = row; r < std::min(row + 2, h); ++r) {
      const uint8_t* src = bgra + size_t{r} * bgra_stride;
      uint8_t* out = y_plane + size_t{r} * y_stride;
      switch (simd) {
        case Simd::Avx2: luma_row_avx2(src, out, w); break;
        case Simd::Sse2: luma_row(src, out, w); break;
        case Simd::Scalar: luma_row_scalar(src, out, 0, w); break;
      }
    }
    switch (simd) {
      case Simd::Avx2: chroma_row_avx2(s0, s1, uv, w / 2); break;
      case Simd::Sse2: chroma_row(s0, s1, uv, w / 2); break;
      case Simd::Scalar: chroma_row_scalar(s0, s1, uv, 0, w / 2); break;
    }
    if (w % 2) {  // odd width: the last column forms its own block
      const uint8_t* a0 = s0 + size_t{w - 1} * 4;
      const uint8_t* b0 = s1 + size_t{w - 1} * 4;
      // Each pixel twice: the block mean of one column.
      const uint8_t pair0[8] = {a0[0], a0[1], a0[2], 0, a0[0], a0[1], a0[2], 0};
      const uint8_t pair1[8] = {b0[0], b0[1], b0[2], 0, b0[0], b0[1], b0[2], 0};
      chroma_row_scalar(pair0, pair1, uv + (w - 1), 0, 1);
    }
  }
}

}  // namespace

detail::Simd detail::best_simd() {
  static const Simd best = __builtin_cpu_supports("avx2") ? Simd::Avx2 : Simd::Sse2;
  return best;
}

void bgra_to_nv12(const uint8_t* bgra, size_t bgra_stride, uint32_t w, uint32_t h, const PixelBuffer& dst) {
  convert_rows(bgra, bgra_stride, PixelRect{0, 0, w, h}, dst, detail::best_simd());
}

void bgra_to_nv12_area(const uint8_t* bgra, size_t bgra_stride, PixelRect area, const PixelBuffer& dst) {
  convert_rows(bgra, bgra_stride, area, dst, detail::best_simd());
}

PixelRect chroma_aligned(PixelRect r, uint32_t w, uint32_t h) {
  const uint64_t x0 = r.x & ~1u, y0 = r.y & ~1u;
  const uint64_t x1 = std::min<uint64_t>(w, (uint64_t{r.x} + r.w + 1) & ~uint64_t{1});
  const uint64_t y1 = std::min<uint64_t>(h, (uint64_t{r.y} + r.h + 1) & ~uint64_t{1});
  if (r.w == 0 || r.h == 0 || x0 >= x1 || y0 >= y1) return {};
  return PixelRect{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
}

void detail::bgra_to_nv12_with(Simd simd, const uint8_t* bgra, size_t bgra_stride, uint32_t w, uint32_t h,
                               const PixelBuffer& dst) {
  convert_rows(bgra, bgra_stride, PixelRect{0, 0, w, h}, dst, simd);
}

}  // namespace platform

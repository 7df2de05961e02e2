// BGRA to NV12 in BT.709 video range (Y 16..235, Cb Cr 16..240). Each chroma sample
// is taken from the mean colour of its 2 x 2 block (cut at odd edges).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pixel_buffer.h"

namespace platform {

// Converts w x h pixels of `bgra` (rows `bgra_stride` bytes apart; the fourth byte is
// ignored) into `dst`, an NV12 buffer of at least that size.
void bgra_to_nv12(const uint8_t* bgra, size_t bgra_stride, uint32_t w, uint32_t h, const PixelBuffer& dst);

// Converts only `area` of a picture the size of `dst`: `bgra` holds the area's pixels
// (its top-left first). The area must start on even coordinates and end on even ones or
// at the picture's edge, so that it covers whole chroma blocks; the rest of `dst` stays.
void bgra_to_nv12_area(const uint8_t* bgra, size_t bgra_stride, PixelRect area, const PixelBuffer& dst);

// `r` widened to whole chroma blocks and cut to a w x h picture (empty when outside).
PixelRect chroma_aligned(PixelRect r, uint32_t w, uint32_t h);

namespace detail {
// The instruction sets the converter has a path for; every path gives the same bytes.
enum class Simd { Scalar, Sse2, Avx2 };
// The fastest path this processor runs (the one the functions above take).
Simd best_simd();
// The whole conversion on a given path, to check the paths against each other.
void bgra_to_nv12_with(Simd simd, const uint8_t* bgra, size_t bgra_stride, uint32_t w, uint32_t h,
                       const PixelBuffer& dst);
}  // namespace detail

// The exact BT.709 video-range values of one colour, for checks.
struct Ycc {
  double y, cb, cr;
};
Ycc bt709_video(uint8_t r, uint8_t g, uint8_t b);

}  // namespace platform

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/numeric.h"
#include "platform/nv12_convert.h"

namespace platform {
namespace {

struct Colour {
  uint8_t r, g, b;
};

// Every 2x2 block of one colour converts to that colour's BT.709 video-range values.
TEST(Nv12Convert, SolidColoursMatchBt709VideoRange) {
  const std::vector<Colour> colours = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},   {0, 255, 0},
                                       {0, 0, 255},   {128, 128, 128}, {200, 30, 90}, {12, 240, 180}};
  for (const auto& c : colours) {
    const uint32_t w = 6, h = 4;
    std::vector<uint8_t> bgra(w * h * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) {
      bgra[i] = c.b;
      bgra[i + 1] = c.g;
      bgra[i + 2] = c.r;
      bgra[i + 3] = 0x5a;  // ignored
    }
    auto out = PixelBuffer::allocate(PixelFormat::NV12, w, h);
    bgra_to_nv12(bgra.data(), w * 4, w, h, out);
    const Ycc want = bt709_video(c.r, c.g, c.b);
    SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    EXPECT_NEAR(out.data(0)[out.stride(0) + 3], want.y, 0.51);
    EXPECT_NEAR(out.data(1)[2], want.cb, 0.51);
    EXPECT_NEAR(out.data(1)[3], want.cr, 0.51);
  }
  // The ends of the range: black and white luma, neutral chroma.
  EXPECT_NEAR(bt709_video(0, 0, 0).y, 16, 1e-9);
  EXPECT_NEAR(bt709_video(255, 255, 255).y, 235, 1e-9);
  EXPECT_NEAR(bt709_video(255, 255, 255).cb, 128, 1e-9);
  EXPECT_NEAR(bt709_video(255, 0, 0).cr, 240, 1e-9);
}

// Chroma is the mean of its block; odd sizes reach the last row and column.
TEST(Nv12Convert, ChromaAveragesBlocksAndCoversOddEdges) {
  const uint32_t w = 3, h = 3;
  std::vector<uint8_t> bgra(w * h * 4, 0);
  // Left block: two red and two blue pixels; right column and bottom row: green.
  auto put = [&](uint32_t x, uint32_t y, Colour c) {
    uint8_t* p = &bgra[(y * w + x) * 4];
    p[0] = c.b, p[1] = c.g, p[2] = c.r;
  };
  put(0, 0, {255, 0, 0});
  put(1, 0, {0, 0, 255});
  put(0, 1, {0, 0, 255});
  put(1, 1, {255, 0, 0});
  for (uint32_t i = 0; i < 3; ++i) {
    put(2, i, {0, 255, 0});
    put(i, 2, {0, 255, 0});
  }
  auto out = PixelBuffer::allocate(PixelFormat::NV12, w, h);
  bgra_to_nv12(bgra.data(), w * 4, w, h, out);
  const Ycc red = bt709_video(255, 0, 0), blue = bt709_video(0, 0, 255), green = bt709_video(0, 255, 0);
  EXPECT_NEAR(out.data(1)[0], (red.cb + blue.cb) / 2, 1.0);
  EXPECT_NEAR(out.data(1)[1], (red.cr + blue.cr) / 2, 1.0);
  EXPECT_NEAR(out.data(1)[2], green.cb, 0.51);
  EXPECT_NEAR(out.data(1)[out.stride(1) + 3], green.cr, 0.51);
  EXPECT_NEAR(out.data(0)[2 * out.stride(0) + 2], green.y, 0.51);
}

// Each vector path gives exactly what the scalar one gives, tails and odd edges included.
TEST(Nv12Convert, VectorPathsMatchTheScalarPath) {
  std::vector<detail::Simd> paths{detail::Simd::Sse2};
  if (detail::best_simd() == detail::Simd::Avx2) paths.push_back(detail::Simd::Avx2);
  for (auto [w, h] : {std::pair{37u, 5u}, std::pair{64u, 2u}, std::pair{1u, 1u}, std::pair{130u, 9u},
                      std::pair{97u, 3u}, std::pair{256u, 4u}}) {
    std::vector<uint8_t> bgra(size_t{w} * 4 * h + 12);
    uint32_t seed = 12345;
    for (auto& b : bgra) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    // Extremes too, where the sums come closest to the limits of the packs.
    for (size_t i = 0; i < 64 && i < bgra.size(); ++i) bgra[i] = (i / 4) % 2 ? 255 : 0;
    auto slow = PixelBuffer::allocate(PixelFormat::NV12, w, h);
    detail::bgra_to_nv12_with(detail::Simd::Scalar, bgra.data() + 4, w * 4, w, h, slow);
    for (detail::Simd path : paths) {
      auto fast = PixelBuffer::allocate(PixelFormat::NV12, w, h);
      detail::bgra_to_nv12_with(path, bgra.data() + 4, w * 4, w, h, fast);
      for (size_t p = 0; p < 2; ++p)
        for (uint32_t row = 0; row < fast.plane_height(p); ++row)
          for (size_t i = 0; i < fast.row_bytes(p); ++i)
            ASSERT_EQ(fast.data(p)[row * fast.stride(p) + i], slow.data(p)[row * slow.stride(p) + i])
                << w << "x" << h << " path " << int(path) << " plane " << p << " row " << row << " byte " << i;
    }
  }
}

// Converting only some areas into a kept picture gives, inside them, what converting the
// whole picture gives, and leaves the rest alone; areas are widened to whole chroma blocks
// and cut at the edges (odd sizes included).
TEST(Nv12Convert, AreasMatchTheWholeConversionAndTouchNothingElse) {
  for (auto [w, h] : {std::pair{37u, 21u}, std::pair{64u, 48u}}) {
    std::vector<uint8_t> bgra(size_t{w} * 4 * h);
    uint32_t seed = 99;
    for (auto& b : bgra) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    auto whole = PixelBuffer::allocate(PixelFormat::NV12, w, h);
    bgra_to_nv12(bgra.data(), w * 4, w, h, whole);
    auto kept = PixelBuffer::allocate(PixelFormat::NV12, w, h);
    fill_black(kept);
    const PixelRect asked[] = {{3, 5, 7, 4}, {w - 3, h - 1, 9, 9}, {0, 0, 1, 1}};
    std::vector<PixelRect> areas;
    for (auto r : asked) {
      const PixelRect a = chroma_aligned(r, w, h);
      EXPECT_EQ(a.x % 2, 0u);
      EXPECT_EQ(a.y % 2, 0u);
      EXPECT_TRUE((a.x + a.w) % 2 == 0 || a.x + a.w == w);
      EXPECT_TRUE((a.y + a.h) % 2 == 0 || a.y + a.h == h);
      EXPECT_LE(a.x, r.x);
      EXPECT_GE(std::min(a.x + a.w, w), std::min(r.x + r.w, w));
      bgra_to_nv12_area(bgra.data() + (size_t{a.y} * w + a.x) * 4, w * 4, a, kept);
      areas.push_back(a);
    }
    EXPECT_EQ(chroma_aligned({w + 2, 0, 4, 4}, w, h).w, 0u);  // wholly outside
    auto inside = [&](uint32_t x, uint32_t y) {
      for (auto a : areas)
        if (x >= a.x && x < a.x + a.w && y >= a.y && y < a.y + a.h) return true;
      return false;
    };
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t want = inside(x, y) ? whole.data(0)[y * whole.stride(0) + x] : 16;
        ASSERT_EQ(kept.data(0)[y * kept.stride(0) + x], want) << w << "x" << h << " luma " << x << "," << y;
        const size_t c = (y / 2) * kept.stride(1) + (x / 2) * 2;
        const uint8_t want_cb = inside(x, y) ? whole.data(1)[(y / 2) * whole.stride(1) + (x / 2) * 2] : 128;
        ASSERT_EQ(kept.data(1)[c], want_cb) << w << "x" << h << " chroma " << x << "," << y;
      }
  }
}

TEST(Numeric, FloatToIntegerClampsBeforeConverting) {
  EXPECT_EQ(round_to<int32_t>(1e12), INT32_MAX);
  EXPECT_EQ(round_to<int32_t>(-1e12), INT32_MIN);
  EXPECT_EQ(round_to<uint32_t>(-3.7), 0u);
  EXPECT_EQ(round_to<uint32_t>(4294967295.4), UINT32_MAX);
  EXPECT_EQ(round_to<uint32_t>(4294967296.0), UINT32_MAX);
  EXPECT_EQ(round_to<int32_t>(NAN), 0);
  EXPECT_EQ(round_to<int32_t>(INFINITY), INT32_MAX);
  EXPECT_EQ(round_to<int32_t>(2.5), 3);
  EXPECT_EQ(round_to<int32_t>(-2.5), -3);
  EXPECT_EQ(clamp_to<int64_t>(9.3e18), INT64_MAX);
}

}  // namespace
}  // namespace platform

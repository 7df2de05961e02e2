#include <gtest/gtest.h>

#include "common/base64.h"
#include "cursor/tracker.h"
#include "png_reader.h"

namespace {

using cursor::CursorImage;
using cursor::CursorTracker;
using cursor::RawShape;

// BGRA bytes of a w x h image whose pixel (x, y) is f(x, y) -> {r, g, b, a}.
template <class F>
std::vector<uint8_t> bgra(uint32_t w, uint32_t h, F f) {
  std::vector<uint8_t> out(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      auto [r, g, b, a] = f(x, y);
      uint8_t* p = &out[(size_t{y} * w + x) * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    }
  return out;
}

struct Rgba {
  uint8_t r, g, b, a;
};

RawShape raw(uint32_t w, uint32_t h, uint32_t hx = 0, uint32_t hy = 0) { return RawShape{w, h, w * 4, hx, hy, 1}; }

TEST(CursorTracker, ReducesLargeImagesByAveraging) {
  struct Case {
    uint32_t side, want_side, want_scale, hot, want_hot;
  };
  for (auto c : {Case{64, 64, 1, 63, 63}, Case{96, 48, 2, 9, 4}, Case{512, 64, 8, 100, 12}, Case{65, 33, 2, 64, 32}}) {
    auto bytes = bgra(c.side, c.side, [](uint32_t x, uint32_t y) { return Rgba{uint8_t(x), uint8_t(y), 9, 255}; });
    CursorTracker t;
    auto r = t.on_shape(raw(c.side, c.side, c.hot, c.hot), bytes, 0);
    auto* rec = std::get_if<cursor::ShapeRecord>(&r);
    ASSERT_TRUE(rec) << c.side;
    EXPECT_EQ(rec->w, c.want_side);
    EXPECT_EQ(rec->hot_x, c.want_hot);
    EXPECT_EQ(rec->dpi, 96);
    EXPECT_EQ(rec->scale, c.want_scale > 1 ? std::optional<uint16_t>(c.want_scale) : std::nullopt);
  }
  // Alpha-weighted colour, mean alpha; a fully transparent block is 0, 0, 0, 0.
  CursorImage img;
  img.width = 66;
  img.height = 2;
  img.pixels.assign(66 * 2 * 4, 0);
  auto set = [&](uint32_t x, uint32_t y, Rgba p) {
    uint8_t* d = &img.pixels[(y * 66 + x) * 4];
    d[0] = p.r, d[1] = p.g, d[2] = p.b, d[3] = p.a;
  };
  set(0, 0, {200, 0, 0, 255});
  set(1, 0, {0, 0, 100, 85});
  set(2, 0, {77, 77, 77, 0});  // transparent, colour bytes not 0
  set(65, 1, {10, 20, 30, 40});
  auto out = cursor::fit_for_wire(img);
  ASSERT_EQ(out.width, 33u);
  ASSERT_EQ(out.height, 1u);
  EXPECT_EQ(std::vector<uint8_t>(out.pixels.begin(), out.pixels.begin() + 8),
            (std::vector<uint8_t>{150, 0, 25, 85, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(out.pixels.end() - 4, out.pixels.end()), (std::vector<uint8_t>{10, 20, 30, 10}));
}

TEST(CursorTracker, IdentifiersCacheAndEviction) {
  auto arrow = bgra(16, 16, [](uint32_t x, uint32_t) { return Rgba{uint8_t(x), 0, 0, 255}; });
  auto ibeam = bgra(8, 16, [](uint32_t, uint32_t y) { return Rgba{0, uint8_t(y), 0, 255}; });
  CursorTracker t;
  auto r1 = t.on_shape(raw(16, 16, 1, 1), arrow, 0);
  auto r2 = t.on_shape(raw(8, 16, 4, 8), ibeam, 0);
  auto r3 = t.on_shape(raw(16, 16, 1, 1), arrow, 0);
  auto r4 = t.on_shape(raw(16, 16, 1, 1), arrow, 0);
  ASSERT_TRUE(std::holds_alternative<cursor::ShapeRecord>(r1));
  EXPECT_EQ(std::get<cursor::ShapeRecord>(r1).id, 1u);
  EXPECT_TRUE(std::get<cursor::ShapeRecord>(r1).png);
  EXPECT_EQ(std::get<cursor::ShapeRecord>(r2).id, 2u);
  const auto& again = std::get<cursor::ShapeRecord>(r3);
  EXPECT_EQ(again.id, 1u);
  EXPECT_FALSE(again.png);
  EXPECT_FALSE(again.w);
  EXPECT_TRUE(std::holds_alternative<cursor::Unchanged>(r4));
  EXPECT_EQ(t.current(), 1u);

  // The same image on a display of another density is another shape.
  auto r5 = t.on_shape(raw(16, 16, 1, 1), arrow, 192);
  EXPECT_EQ(std::get<cursor::ShapeRecord>(r5).id, 3u);
  EXPECT_EQ(std::get<cursor::ShapeRecord>(r5).dpi, 192);

  // Fill the cache to 64 with new images, then one more evicts shape 1.
  CursorTracker full;
  for (uint32_t i = 0; i < 65; ++i) {
    auto img = bgra(4, 4, [i](uint32_t, uint32_t) { return Rgba{uint8_t(i), 1, 2, 255}; });
    auto r = full.on_shape(raw(4, 4), img, 0);
    EXPECT_EQ(std::get<cursor::ShapeRecord>(r).id, i + 1);
  }
  EXPECT_EQ(full.shapes().size(), 64u);
  EXPECT_EQ(full.shapes().front().id, 2u);
  auto first = bgra(4, 4, [](uint32_t, uint32_t) { return Rgba{0, 1, 2, 255}; });
  auto back = full.on_shape(raw(4, 4), first, 0);
  EXPECT_EQ(std::get<cursor::ShapeRecord>(back).id, 66u);
  EXPECT_TRUE(std::get<cursor::ShapeRecord>(back).png);
}

TEST(CursorTracker, RefusesMalformedShapes) {
  struct Case {
    RawShape shape;
    size_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {{0, 4, 0, 0, 0, 1}, 0, "pointer shape has a zero dimension"},
      {{600, 40, 2400, 0, 0, 1}, 600 * 40 * 4, "pointer shape 600x40 is larger than any real cursor"},
      {{10, 10, 39, 0, 0, 1}, 400, "pitch 39 is too small for 10 pixels"},
      {{10, 10, 40, 0, 0, 1}, 399, "pointer shape buffer holds 399 bytes, needs 400"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.bytes);
    CursorTracker t;
    auto r = t.on_shape(c.shape, bytes, 0);
    ASSERT_TRUE(std::holds_alternative<cursor::CursorError>(r)) << c.text;
    EXPECT_EQ(std::get<cursor::CursorError>(r).text(), c.text);
  }
  // Rows start every stride bytes; the padding is skipped.
  std::vector<uint8_t> padded = {1, 2, 3, 4, 99, 99, 5, 6, 7, 8, 99, 99};
  auto img = cursor::decode({1, 2, 6, 0, 0, 1}, padded);
  ASSERT_TRUE(std::holds_alternative<CursorImage>(img));
  EXPECT_EQ(std::get<CursorImage>(img).pixels, (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
}

TEST(CursorPng, OnePixelFileIsByteExact) {
  CursorImage red;
  red.width = red.height = 1;
  red.pixels = {255, 0, 0, 255};
  auto png = cursor::encode_png(red);
  ASSERT_EQ(png.size(), 73u);
  const std::vector<uint8_t> idat_data = {0x78, 0x01, 0x01, 0x05, 0x00, 0xfa, 0xff, 0x00, 0xff, 0x00, 0x00, 0xff};
  EXPECT_EQ(std::vector<uint8_t>(png.begin() + 41, png.begin() + 53), idat_data);
  EXPECT_EQ(std::vector<uint8_t>(png.end() - 4, png.end()), (std::vector<uint8_t>{0xae, 0x42, 0x60, 0x82}));
  uint32_t w = 0, h = 0;
  EXPECT_EQ(cursor_test::png_decode(png, w, h), red.pixels);
}

TEST(CursorPng, LargeImagesDecodeIndependently) {
  // 64 x 64 fits one stored block; 200 x 100 (after no reduction) needs two.
  for (auto [w, h] : {std::pair{64u, 64u}, std::pair{64u, 300u}}) {
    CursorImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(size_t{w} * h * 4);
    for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(i * 7 + i / 5);
    auto png = cursor::encode_png(img);
    if (w == 64 && h == 64) {
      EXPECT_EQ(png.size(), 16516u);
    }
    uint32_t dw = 0, dh = 0;
    EXPECT_EQ(cursor_test::png_decode(png, dw, dh), img.pixels);
    EXPECT_EQ(dw, w);
    EXPECT_EQ(dh, h);
  }
  // The record carries the PNG as standard padded base64 of the un-premultiplied image.
  auto bytes = bgra(3, 2, [](uint32_t x, uint32_t y) { return Rgba{uint8_t(x * 50), uint8_t(y * 90), 7, 128}; });
  CursorTracker t;
  auto r = t.on_shape(raw(3, 2), bytes, 0);
  ASSERT_TRUE(std::holds_alternative<cursor::ShapeRecord>(r));
  const auto& png_text = std::get<cursor::ShapeRecord>(r).png;
  ASSERT_TRUE(png_text);
  auto file = common::base64::decode_std(*png_text);
  ASSERT_TRUE(file);
  uint32_t dw = 0, dh = 0;
  EXPECT_EQ(cursor_test::png_decode(*file, dw, dh), t.current_shape()->image.pixels);
}

}  // namespace

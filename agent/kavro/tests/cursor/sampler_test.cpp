#include <gtest/gtest.h>

#include "common/log.h"
#include "cursor/sampler.h"
#include "platform/display_outputs.h"
#include "platform/fake/fake_backend.h"

namespace {

using cursor::mac::appkit::CursorSampler;
using platform::fake::display;
using platform::fake::ScopedFake;

// A w x h point cursor drawn at `density` pixels per point, one premultiplied colour.
platform::SystemCursor solid_cursor(double w, double h, double hot_x, double hot_y, double density,
                                    uint8_t alpha = 255, uint8_t value = 200) {
  platform::SystemCursor c;
  c.width_pt = w;
  c.height_pt = h;
  c.hot_x_pt = hot_x;
  c.hot_y_pt = hot_y;
  c.px_width = static_cast<uint32_t>(w * density);
  c.px_height = static_cast<uint32_t>(h * density);
  c.bgra.assign(size_t{c.px_width} * c.px_height * 4, value);
  for (size_t i = 3; i < c.bgra.size(); i += 4) c.bgra[i] = alpha;
  return c;
}

TEST(PointerSampler, CursorIsReadAtTheDisplayScale) {
  for (double scale : {1.0, 2.0}) {
    ScopedFake fake;
    fake->displays_ = {display(1, 0, 0, 1440, 900, scale)};
    fake->cursor = solid_cursor(32, 32, 5, 7, scale);
    fake->pointer_at = platform::PointerLocation{100, 100};
    auto s = CursorSampler::create(displays::mac::output(1));
    ASSERT_TRUE(s->viewer_draws());
    auto sample = s->sample();
    ASSERT_TRUE(sample.shape);
    EXPECT_EQ(sample.shape->shape.width, uint32_t(32 * scale));
    EXPECT_EQ(sample.shape->shape.height, uint32_t(32 * scale));
    EXPECT_EQ(sample.shape->shape.stride, uint32_t(32 * scale * 4));
    EXPECT_EQ(sample.shape->shape.hot_x, uint32_t(5 * scale));
    EXPECT_EQ(sample.shape->shape.hot_y, uint32_t(7 * scale));
    EXPECT_EQ(sample.x, uint32_t(100 * scale));
    EXPECT_EQ(sample.visible, true);
  }
}

TEST(PointerSampler, PositionsVisibilityAndUnchangedImages) {
  ScopedFake fake;
  auto left = display(1, 0, 0, 1000, 800, 2);
  fake->displays_ = {left, display(2, 1000, 0, 640, 480)};
  fake->cursor = solid_cursor(16, 16, 0, 0, 2);
  fake->pointer_at = platform::PointerLocation{10.25, 20.75};
  auto s = CursorSampler::create(displays::mac::output(1));
  auto first = s->sample();
  EXPECT_TRUE(first.shape);
  EXPECT_EQ(first.x, 20u);
  EXPECT_EQ(first.y, 41u);

  // Moving without changing the image: no shape, a new position, even on a refresh pass.
  fake->fake_clock.advance(std::chrono::milliseconds(40));
  fake->pointer_at = platform::PointerLocation{999.5, 799.9};  // the right and bottom edges
  auto edge = s->sample();
  EXPECT_FALSE(edge.shape);
  EXPECT_EQ(edge.x, 1999u);
  EXPECT_EQ(edge.y, 1599u);
  EXPECT_EQ(edge.visible, true);

  // On the other display: not visible, last position kept.
  fake->pointer_at = platform::PointerLocation{1200, 10};
  auto away = s->sample();
  EXPECT_EQ(away.visible, false);
  EXPECT_EQ(away.x, 1999u);

  // No pointer event: (0, 0) and no visibility.
  fake->pointer_at.reset();
  auto none = s->sample();
  EXPECT_FALSE(none.visible.has_value());
  EXPECT_EQ(none.x, 0u);

  // A changed image is reported on the next refresh pass only.
  fake->cursor = solid_cursor(16, 16, 3, 3, 2);
  fake->pointer_at = platform::PointerLocation{1, 1};
  EXPECT_FALSE(s->sample().shape);
  fake->fake_clock.advance(std::chrono::milliseconds(33));
  EXPECT_TRUE(s->sample().shape);
}

TEST(PointerSampler, NoCursorImageLeavesThePointerInThePicture) {
  ScopedFake fake;
  common::log::ScopedCapture logs;
  fake->displays_ = {display(1, 0, 0, 800, 600)};
  fake->pointer_at = platform::PointerLocation{5, 5};
  auto s = CursorSampler::create(displays::mac::output(1));
  EXPECT_FALSE(s->viewer_draws());
  auto sample = s->sample();
  EXPECT_EQ(sample.visible, false);
  EXPECT_EQ(sample.x, 5u);
  EXPECT_FALSE(sample.shape);
  EXPECT_EQ(logs.sink().count("kavro: the system cursor has no image for this process, so the pointer stays in the picture"), 1u);

  // Too large at the display's scale: no shape either.
  fake->cursor = solid_cursor(300, 40, 0, 0, 2);
  std::vector<uint8_t> buf;
  EXPECT_FALSE(cursor::mac::appkit::read_shape(buf, 2));
  EXPECT_TRUE(cursor::mac::appkit::read_shape(buf, 1));
}

TEST(PointerSampler, UnknownDisplayReportsHiddenAndWarnsOnce) {
  ScopedFake fake;
  common::log::ScopedCapture logs;
  fake->displays_ = {display(1, 0, 0, 800, 600)};
  fake->cursor = solid_cursor(16, 16, 0, 0, 1);
  fake->pointer_at = platform::PointerLocation{5, 5};
  capture::OutputInfo gone{"display-9", {0, 0, 1024, 768}, capture::Rotation::Identity};
  auto s = CursorSampler::create(gone);
  for (int i = 0; i < 3; ++i) {
    fake->fake_clock.advance(std::chrono::milliseconds(50));
    EXPECT_EQ(s->sample().visible, false);
  }
  EXPECT_EQ(logs.sink().count("kavro: no attached display has the pixel rect Rect { left: 0, top: 0, right: 1024, "
                              "bottom: 768 }, so the pointer is reported hidden"),
            1u);
}

TEST(PointerSampler, PremultiplicationIsUndone) {
  std::vector<uint8_t> buf;
  auto half = cursor::mac::appkit::draw_shape(solid_cursor(1, 1, 0, 0, 1, 128, 64), buf, 1);
  ASSERT_TRUE(half);
  EXPECT_EQ(buf, (std::vector<uint8_t>{128, 128, 128, 128}));
  auto clear = cursor::mac::appkit::draw_shape(solid_cursor(1, 1, 0, 0, 1, 0, 90), buf, 1);
  ASSERT_TRUE(clear);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0, 0, 0, 0}));
  auto over = cursor::mac::appkit::draw_shape(solid_cursor(1, 1, 0, 0, 1, 10, 200), buf, 1);
  ASSERT_TRUE(over);
  EXPECT_EQ(buf[0], 255);  // a colour above its alpha is capped
}

TEST(PointerSampler, ShapeHashSeesEveryField) {
  cursor::RawShape a{2, 1, 8, 0, 0, 1};
  std::vector<uint8_t> px(8, 7);
  const uint64_t h = cursor::mac::shape_hash(a, px);
  // Computed with an independent SipHash-1-3 (keys 0) over the same bytes.
  EXPECT_EQ(h, 14850460354564929171ULL);
  auto b = a;
  b.hot_x = 1;
  EXPECT_NE(h, cursor::mac::shape_hash(b, px));
  px[7] = 8;
  EXPECT_NE(h, cursor::mac::shape_hash(a, px));
}

}  // namespace

// The pointer and the cursor image read from a real X server (Xvfb), checked against
// what the server itself reports and against an independent PNG decoder.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "cursor/sampler.h"
#include "cursor/tracker.h"
#include "png_reader.h"
#include "platform/display_outputs.h"
#include "testing/x11/xvfb.h"

// Xlib after gtest: its macros (None, Bool) clash with gtest names.
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

namespace {

namespace x11 = vellmar::testing::x11;

struct ServerCursor {
  uint32_t w, h, hot_x, hot_y;
  std::vector<uint8_t> rgba;  // straight alpha
};

// The server's current cursor, read by the test on its own connection.
ServerCursor server_cursor(Display* d) {
  XFixesCursorImage* img = XFixesGetCursorImage(d);
  ServerCursor c{img->width, img->height, img->xhot, img->yhot, {}};
  for (size_t i = 0; i < size_t{img->width} * img->height; ++i) {
    const auto argb = static_cast<uint32_t>(img->pixels[i]);
    const uint32_t a = argb >> 24;
    for (int shift : {16, 8, 0}) {
      const uint32_t v = (argb >> shift) & 0xff;
      c.rgba.push_back(static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (a / 2 + v * 255) / a)));
    }
    c.rgba.push_back(static_cast<uint8_t>(a));
  }
  XFree(img);
  return c;
}

std::vector<uint8_t> decode_png(const std::string& base64, uint32_t& w, uint32_t& h) {
  auto file = common::base64::decode_std(base64);
  return file ? cursor_test::png_decode(*file, w, h) : std::vector<uint8_t>{};
}

TEST(X11Pointer, PositionAndCursorShapes) {
  x11::Xvfb server(640, 480);
  server.export_display();
  Display* d = server.connect();
  x11::set_cursor(d, XC_left_ptr);
  x11::move_pointer(d, 100, 50);
  auto out = platform::macos::enumerate_outputs();
  ASSERT_EQ(out.size(), 1u);
  auto sampler = cursor::mac::appkit::CursorSampler::create(out[0]);
  ASSERT_TRUE(sampler->viewer_draws());

  cursor::CursorTracker tracker;
  // Arrow, I-beam, arrow: two full records, then the arrow by its identifier alone.
  const unsigned shapes[] = {XC_left_ptr, XC_xterm, XC_left_ptr};
  const uint32_t want_ids[] = {1, 2, 1};
  for (int i = 0; i < 3; ++i) {
    x11::set_cursor(d, shapes[i]);
    x11::move_pointer(d, 100 + i, 50 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // past the 33 ms refresh
    auto s = sampler->sample();
    EXPECT_EQ(s.x, uint32_t(100 + i));
    EXPECT_EQ(s.y, uint32_t(50 + i));
    EXPECT_EQ(s.visible, true);
    ASSERT_TRUE(s.shape) << i;
    const ServerCursor want = server_cursor(d);
    EXPECT_EQ(s.shape->shape.width, want.w);
    EXPECT_EQ(s.shape->shape.hot_x, want.hot_x);
    EXPECT_EQ(s.shape->shape.hot_y, want.hot_y);
    auto r = tracker.on_shape(s.shape->shape, s.shape->bytes, 96);
    ASSERT_TRUE(std::holds_alternative<cursor::ShapeRecord>(r));
    const auto& rec = std::get<cursor::ShapeRecord>(r);
    EXPECT_EQ(rec.id, want_ids[i]);
    if (i < 2) {
      ASSERT_TRUE(rec.png);
      EXPECT_EQ(rec.hot_x, want.hot_x);
      EXPECT_EQ(rec.hot_y, want.hot_y);
      uint32_t w = 0, h = 0;
      EXPECT_EQ(decode_png(*rec.png, w, h), want.rgba);
      EXPECT_EQ(w, want.w);
      EXPECT_EQ(h, want.h);
    } else {
      EXPECT_FALSE(rec.png);
    }
  }
  // Moving without changing the image: no shape.
  x11::move_pointer(d, 300, 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  auto moved = sampler->sample();
  EXPECT_FALSE(moved.shape);
  EXPECT_EQ(moved.x, 300u);
}

// The position is asked of the server only after it reported motion; a move made through
// XTEST (as the input channel makes them) shows in the very next sample, and a warp, which
// the server reports no motion for, within a fraction of a second.
TEST(X11Pointer, MovesShowAtOnceAndWarpsSoon) {
  x11::Xvfb server(640, 480);
  server.export_display();
  Display* d = server.connect();
  x11::move_pointer(d, 10, 20);
  auto out = platform::macos::enumerate_outputs();
  ASSERT_EQ(out.size(), 1u);
  auto sampler = cursor::mac::appkit::CursorSampler::create(out[0]);
  auto first = sampler->sample();
  EXPECT_EQ(first.x, 10u);
  EXPECT_EQ(first.y, 20u);
  for (int i = 1; i <= 20; ++i) {
    x11::move_pointer(d, 10 + 7 * i, 20 + 3 * i);
    auto s = sampler->sample();
    ASSERT_EQ(s.x, uint32_t(10 + 7 * i)) << i;
    ASSERT_EQ(s.y, uint32_t(20 + 3 * i)) << i;
    EXPECT_EQ(s.visible, true);
  }
  XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 400, 300);
  XSync(d, False);
  cursor::PointerSample s;
  for (int waited = 0; waited < 2000 && (s.x != 400 || s.y != 300); waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s = sampler->sample();
  }
  EXPECT_EQ(s.x, 400u);
  EXPECT_EQ(s.y, 300u);
}

}  // namespace

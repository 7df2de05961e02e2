// The capture against a real X server (Xvfb): colours, damage, and a server that goes
// away, comes back at another size, or never comes back.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "capture/capture_source.h"
#include "capture/pixel_transfer.h"
#include "common/log.h"
#include "platform/display_outputs.h"
#include "platform/fake/fake_backend.h"
#include "platform/nv12_convert.h"
#include "testing/x11/xvfb.h"

namespace {

namespace x11 = vellmar::testing::x11;
using Source = platform::macos::CaptureSource;

struct Rgb {
  uint8_t r, g, b;
  uint32_t pixel() const { return uint32_t{r} << 16 | uint32_t{g} << 8 | b; }
};

// Takes frames until a complete one arrives (or about `ms` pass).
std::optional<capture::Frame> next_frame(capture::sck::ScreenCapture& c, int ms = 3000) {
  for (int waited = 0; waited < ms; waited += 8) {
    auto r = c.next_frame_with(8, nullptr);
    if (!r) {
      ADD_FAILURE() << r.error().text;
      return std::nullopt;
    }
    if (*r) return **r;
  }
  return std::nullopt;
}
std::optional<capture::Frame> next_frame(Source& s, int ms = 3000) { return next_frame(s.capture(), ms); }

void expect_colour(const capture::Frame& f, uint32_t x, uint32_t y, Rgb c) {
  const auto want = platform::bt709_video(c.r, c.g, c.b);
  const auto& b = f.buffer;
  const uint8_t* uv = b.data(1) + (y / 2) * b.stride(1) + (x / 2) * 2;
  SCOPED_TRACE(testing::Message() << "at " << x << "," << y);
  EXPECT_NEAR(b.data(0)[y * b.stride(0) + x], want.y, 2);
  EXPECT_NEAR(uv[0], want.cb, 2);
  EXPECT_NEAR(uv[1], want.cr, 2);
}

std::unique_ptr<Source> open_first(std::shared_ptr<std::atomic<uint64_t>> epoch) {
  auto outputs = platform::macos::enumerate_outputs();
  if (outputs.empty()) return nullptr;
  auto s = Source::open(outputs[0], std::move(epoch));
  if (!s) {
    ADD_FAILURE() << s.error();
    return nullptr;
  }
  return std::move(*s);
}

TEST(X11Capture, PaintedColoursComeBackInBt709VideoRange) {
  x11::Xvfb server(320, 240);
  server.export_display();
  Display* d = server.connect();
  const Rgb colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255},
                         {0, 0, 0},   {128, 64, 32}, {17, 200, 230}, {250, 250, 10}};
  for (int i = 0; i < 8; ++i) x11::fill_rect(d, (i % 4) * 80, (i / 4) * 120, 80, 120, colours[i].pixel());
  auto src = open_first(std::make_shared<std::atomic<uint64_t>>(0));
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->capture().take_restarted());
  auto f = next_frame(*src);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 320u);
  EXPECT_EQ(f->height, 240u);
  for (int i = 0; i < 8; ++i) expect_colour(*f, (i % 4) * 80 + 40, (i / 4) * 120 + 60, colours[i]);

  // Scaled for a smaller tier, the colours stay.
  auto t = gpu::vt_transfer::PixelTransfer::open(*f, 160, 120);
  ASSERT_TRUE(t);
  auto small = t->scale(*f);
  ASSERT_TRUE(small);
  for (int i = 0; i < 8; ++i) expect_colour(*small, (i % 4) * 40 + 20, (i / 4) * 60 + 30, colours[i]);
}

TEST(X11Capture, StillScreenGivesOnlyIdleFrames) {
  x11::Xvfb server(200, 100);
  server.export_display();
  Display* d = server.connect();
  auto src = open_first(std::make_shared<std::atomic<uint64_t>>(0));
  ASSERT_TRUE(src);
  ASSERT_TRUE(next_frame(*src));
  const auto before = src->capture().statuses();
  // The stream sleeps while nothing changes and reports an idle frame now and then.
  auto after = before;
  for (int i = 0; i < 375 && after[1] == before[1]; ++i) {
    auto r = src->capture().next_frame_with(8, nullptr);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    after = src->capture().statuses();
  }
  EXPECT_EQ(after[0], before[0]);
  EXPECT_GT(after[1], before[1]);

  x11::fill_rect(d, 10, 10, 20, 20, 0x00ff00);
  auto f = next_frame(*src);
  ASSERT_TRUE(f);
  expect_colour(*f, 20, 20, {0, 255, 0});
}

// After the first whole frame, a frame carries only the damaged areas (widened to chroma
// blocks) counted from the frame before it; everything else is the earlier picture, kept.
// A 320 x 240 server painted blue, and a capture of it.
struct BlueScreen {
  x11::Xvfb server{320, 240};
  Display* d = nullptr;
  std::unique_ptr<Source> src;
  BlueScreen() {
    server.export_display();
    d = server.connect();
    x11::fill_rect(d, 0, 0, 320, 240, 0x0000ff);
    src = open_first(std::make_shared<std::atomic<uint64_t>>(0));
  }
};

TEST(X11Capture, LaterFramesConvertOnlyTheDamagedAreas) {
  BlueScreen screen;
  Display* d = screen.d;
  auto& src = screen.src;
  ASSERT_TRUE(src);
  auto first = next_frame(*src);
  ASSERT_TRUE(first);
  const auto first_damage = first->buffer.damage();
  ASSERT_TRUE(first_damage);
  ASSERT_EQ(first_damage->rects.size(), 1u);
  EXPECT_EQ(first_damage->rects[0], (platform::PixelRect{0, 0, 320, 240}));

  x11::fill_rect(d, 101, 51, 9, 9, 0xff0000);
  auto second = next_frame(*src);
  ASSERT_TRUE(second);
  const auto damage = second->buffer.damage();
  ASSERT_TRUE(damage);
  EXPECT_EQ(damage->since, first_damage->serial);
  EXPECT_NE(damage->serial, first_damage->serial);
  ASSERT_EQ(damage->rects.size(), 1u);
  EXPECT_EQ(damage->rects[0], (platform::PixelRect{100, 50, 10, 10}));
  expect_colour(*second, 105, 55, {255, 0, 0});
  expect_colour(*second, 20, 200, {0, 0, 255});  // kept from the first frame
  expect_colour(*second, 300, 20, {0, 0, 255});

  // A second change while the first frame is still held elsewhere lands in a copy.
  x11::fill_rect(d, 200, 150, 4, 4, 0x00ff00);
  auto third = next_frame(*src);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->buffer.same(second->buffer));
  EXPECT_EQ(third->buffer.damage()->since, damage->serial);
  expect_colour(*third, 201, 151, {0, 255, 0});
  expect_colour(*third, 105, 55, {255, 0, 0});
  expect_colour(*second, 201, 151, {0, 0, 255});  // the held frame did not change
}

// Frames held elsewhere for a while (as an encoder holds them) make the stream take other
// buffers of its pool, which are brought up to date from the frames in between: every
// frame shows every change so far, and a held frame never changes.
TEST(X11Capture, FramesInReusedBuffersShowEveryChangeSoFar) {
  BlueScreen screen;
  Display* d = screen.d;
  auto& src = screen.src;
  ASSERT_TRUE(src);
  ASSERT_TRUE(next_frame(*src));
  const Rgb colours[] = {{255, 0, 0}, {0, 255, 0}, {255, 255, 0}, {255, 255, 255}};
  std::deque<capture::Frame> held;
  std::vector<std::pair<uint32_t, uint32_t>> painted;
  for (uint32_t i = 0; i < 14; ++i) {
    const uint32_t x = 10 + (i % 7) * 40, y = 20 + (i / 7) * 100;
    const Rgb c = colours[i % 4];
    x11::fill_rect(d, int(x), int(y), 20, 20, c.pixel());
    painted.emplace_back(x, y);
    auto f = next_frame(*src);
    ASSERT_TRUE(f) << i;
    for (uint32_t k = 0; k <= i; ++k) expect_colour(*f, painted[k].first + 10, painted[k].second + 10, colours[k % 4]);
    expect_colour(*f, 5, 5, {0, 0, 255});
    held.push_back(*f);
    if (held.size() > size_t(1 + i % 3)) held.pop_front();  // one to three frames held
    // The oldest held frame still shows what it showed: its newest change, and nothing later.
    expect_colour(held.front(), painted[i + 1 - held.size()].first + 10, painted[i + 1 - held.size()].second + 10,
                  colours[(i + 1 - held.size()) % 4]);
    if (held.size() > 1) expect_colour(held.front(), x + 10, y + 10, {0, 0, 255});
  }
}

TEST(X11Capture, RestartedServerRebuildsTheStreamAndReportsANewSize) {
  x11::Xvfb server(320, 240);
  server.export_display();
  auto src = open_first(std::make_shared<std::atomic<uint64_t>>(0));
  ASSERT_TRUE(src);
  ASSERT_TRUE(src->capture().take_restarted());
  ASSERT_TRUE(next_frame(*src));

  server.restart();
  x11::fill_rect(server.connect(), 0, 0, 320, 240, 0xff0000);
  auto f = next_frame(*src, 12000);
  ASSERT_TRUE(f);
  EXPECT_TRUE(src->capture().take_restarted());
  expect_colour(*f, 100, 100, {255, 0, 0});

  server.restart(400, 300);
  auto g = next_frame(*src, 12000);
  ASSERT_TRUE(g);
  EXPECT_TRUE(src->capture().take_restarted());
  EXPECT_EQ(g->width, 400u);
  EXPECT_EQ(g->height, 300u);
  EXPECT_EQ(src->capture().width(), 400u);
  EXPECT_EQ(src->capture().output().rect, (capture::Rect{0, 0, 400, 300}));
}

TEST(X11Capture, PointerIsPaintedOnlyWhenAsked) {
  x11::Xvfb server(200, 150);
  server.export_display();
  Display* d = server.connect();
  x11::fill_rect(d, 0, 0, 200, 150, 0xffffff);
  x11::set_cursor(d, XC_left_ptr);
  x11::move_pointer(d, 60, 40);
  auto outputs = platform::macos::enumerate_outputs();
  ASSERT_EQ(outputs.size(), 1u);
  for (bool shows : {false, true}) {
    auto c = capture::sck::ScreenCapture::open_with(outputs[0], std::make_shared<std::atomic<uint64_t>>(0), nullptr,
                                                    shows);
    ASSERT_TRUE(c) << c.error();
    auto f = next_frame(**c);
    ASSERT_TRUE(f);
    // Pixels of the arrow below and right of its hot spot are darker than the white screen.
    int dark = 0;
    for (uint32_t y = 35; y < 70; ++y)
      for (uint32_t x = 55; x < 85; ++x) dark += f->buffer.data(0)[y * f->buffer.stride(0) + x] < 200;
    if (shows) {
      EXPECT_GT(dark, 20);
    } else {
      EXPECT_EQ(dark, 0);
    }
  }
}

// The X11 backend with a clock that moves only when waited on, so the 10 s rebuild
// window passes at once.
class FastClockBackend final : public platform::Backend {
 public:
  explicit FastClockBackend(platform::Backend& real) : real_(real) {}
  platform::Clock& clock() override { return clock_; }
  platform::DisplayServer& displays() override { return real_.displays(); }
  platform::Power& power() override { return real_.power(); }
  platform::PointerServer& pointer() override { return real_.pointer(); }
  platform::CaptureServer& capture() override { return real_.capture(); }
  platform::Permissions& permissions() override { return real_.permissions(); }
  std::unique_ptr<platform::EventPoster> event_poster() override { return real_.event_poster(); }
  platform::AudioServer& audio() override { return real_.audio(); }
  std::unique_ptr<platform::Pasteboard> general_pasteboard() override { return real_.general_pasteboard(); }

 private:
  platform::Backend& real_;
  platform::fake::FakeClock clock_;
};

TEST(X11Capture, ServerThatNeverComesBackEndsTheCapture) {
  x11::Xvfb server(160, 120);
  server.export_display();
  auto src = open_first(std::make_shared<std::atomic<uint64_t>>(0));
  ASSERT_TRUE(src);
  ASSERT_TRUE(next_frame(*src));
  const std::string name = src->capture().output().name;
  server.stop();
  // Let the stream notice the loss before the clock is swapped.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto previous = platform::install(std::make_shared<FastClockBackend>(platform::backend()));
  common::log::ScopedCapture logs;
  auto r = src->capture().next_frame_with(8, nullptr);
  platform::install(previous);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().stopped_at_host);
  EXPECT_EQ(r.error().text, "the capture of " + name + " did not come back: screen recording is not granted to this process");
  EXPECT_EQ(logs.sink().count("kavro: rebuilding the capture of " + name), 1u);
}

// Every open of a source takes clients of the X server (the stream's connection, the one that
// holds the display awake) and every close gives them back: a viewer arriving after a pause
// opens one, and a session sees any number of those.
TEST(X11Capture, OpensAndClosesGiveTheServerItsClientsBack) {
  x11::Xvfb server(160, 120);
  server.export_display();
  std::optional<std::size_t> first;
  for (int i = 0; i < 50; ++i) {
    auto src = open_first(std::make_shared<std::atomic<uint64_t>>(0));
    ASSERT_TRUE(src) << "open " << i;
    ASSERT_TRUE(next_frame(*src)) << "open " << i;
    src.reset();
    if (!first) first = server.sockets();
  }
  const std::size_t last = server.sockets_down_to(*first);
  EXPECT_LE(last, *first) << "X server sockets after the first close: " << *first << ", after the last: " << last;
}

}  // namespace

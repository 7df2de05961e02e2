#include <gtest/gtest.h>

#include <cstring>

#include "capture/capture_source.h"
#include "capture/pixel_transfer.h"
#include "capture/screen_capture.h"
#include "common/log.h"
#include "platform/display_outputs.h"
#include "platform/fake/fake_backend.h"

namespace {

using capture::sck::ScreenCapture;
using platform::fake::display;
using platform::fake::ScopedFake;

// Counts samples; the capture must ask for one on every call.
struct CountingSampler final : cursor::PointerSampler {
  int* calls;
  explicit CountingSampler(int* c) : calls(c) {}
  cursor::PointerSample sample() override {
    ++*calls;
    return {};
  }
};

struct Fixture {
  ScopedFake fake;
  int samples = 0;
  int delivered = 0;
  ScreenCapture::Epoch epoch = std::make_shared<std::atomic<uint64_t>>(0);
  Fixture() { fake->displays_ = {display(1, 0, 0, 640, 480), display(2, 640, 0, 800, 600)}; }

  common::Result<std::unique_ptr<ScreenCapture>, std::string> open(uint32_t id = 1) {
    return ScreenCapture::open_with(displays::mac::output(id), epoch, std::make_unique<CountingSampler>(&samples),
                                    false);
  }
  common::Result<std::optional<capture::Frame>, capture::CaptureError> next(ScreenCapture& c) {
    return c.next_frame_with(8, [&](const cursor::PointerSample&) { ++delivered; });
  }
};

TEST(ScreenCapture, QueueKeepsTheTwoNewestFrames) {
  Fixture f;
  auto c = f.open();
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE((*c)->take_restarted());
  EXPECT_EQ(f.fake->last_settings().width, 640u);
  EXPECT_EQ(f.fake->last_settings().max_fps, 60u);
  auto* s = f.fake->stream();
  ASSERT_TRUE(s && s->running());
  const int64_t now = f.fake->fake_clock.now().ns;
  s->emit_frame(640, 480, now - 300);
  s->emit_frame(640, 480, now - 200);
  s->emit_frame(640, 480, now - 100);
  auto a = f.next(**c);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->ts, now - 200);
  EXPECT_EQ((*a)->width, 640u);
  auto b = f.next(**c);
  EXPECT_EQ((*b)->ts, now - 100);
  auto none = f.next(**c);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(f.samples, 3);
  EXPECT_EQ(f.delivered, 3);
}

TEST(ScreenCapture, StatusesAndTimeStamps) {
  Fixture f;
  common::log::ScopedCapture logs;
  auto c = f.open();
  ASSERT_TRUE(c);
  auto* s = f.fake->stream();
  platform::CaptureSample idle;
  idle.status = 1;
  idle.image = platform::PixelBuffer::allocate(platform::PixelFormat::NV12, 640, 480);
  platform::CaptureSample blank;
  blank.status = 2;
  platform::CaptureSample odd;
  odd.status = 9;
  platform::CaptureSample unreadable;  // no status
  for (const auto* x : {&idle, &idle, &blank, &odd, &unreadable}) s->emit(*x);
  EXPECT_FALSE(*f.next(**c));
  auto st = (*c)->statuses();
  EXPECT_EQ(st[1], 2u);
  EXPECT_EQ(st[2], 1u);
  EXPECT_EQ(st[6], 2u);
  EXPECT_EQ(logs.sink().count("kavro: first idle frame on this stream"), 1u);

  // A presentation time in the future, or one that cannot be converted, gives the arrival time.
  const int64_t now = f.fake->fake_clock.now().ns;
  s->emit_frame(640, 480, now + 5'000'000);
  EXPECT_EQ((*f.next(**c))->ts, now);
  platform::CaptureSample huge;
  huge.status = 0;
  huge.image = platform::PixelBuffer::allocate(platform::PixelFormat::NV12, 640, 480);
  huge.pts_valid = true;
  huge.pts_value = INT64_MAX;
  huge.pts_timescale = 1;
  s->emit(huge);
  EXPECT_EQ((*f.next(**c))->ts, f.fake->fake_clock.now().ns);
  huge.pts_value = 30;
  huge.pts_timescale = 60;  // half a second after the clock's origin
  s->emit(huge);
  EXPECT_EQ((*f.next(**c))->ts, 500'000'000);
}

TEST(ScreenCapture, StoppedByThePersonEndsTheSession) {
  Fixture f;
  auto c = f.open();
  ASSERT_TRUE(c);
  f.fake->stream()->end(platform::kCaptureUserStopped);
  f.fake->stream()->end(-3815);  // a later report does not change the first
  for (int i = 0; i < 2; ++i) {
    auto r = f.next(**c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().stopped_at_host);
    EXPECT_EQ(r.error().text, "the person at the machine stopped the capture");
  }
  EXPECT_EQ(f.delivered, 2);
  EXPECT_EQ(f.fake->streams_created(), 1);
}

TEST(ScreenCapture, StreamEndedOtherwiseIsRebuiltWithTheNewSize) {
  Fixture f;
  common::log::ScopedCapture logs;
  auto c = f.open();
  ASSERT_TRUE(c);
  (void)(*c)->take_restarted();
  f.fake->stream()->end(-3815);
  f.fake->displays_[0] = display(1, 0, 0, 1024, 768);
  auto r = f.next(**c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // the rebuilding call returns no frame
  EXPECT_EQ(f.fake->streams_created(), 2);
  EXPECT_TRUE((*c)->take_restarted());
  EXPECT_EQ((*c)->width(), 1024u);
  EXPECT_EQ((*c)->output().rect, (capture::Rect{0, 0, 1024, 768}));
  EXPECT_EQ(logs.sink().count("kavro: the capture stream stopped (screencapturekit -3815)"), 1u);
  EXPECT_EQ(logs.sink().count("kavro: rebuilding the capture of display-1"), 1u);

  // A frame of another size updates the reported size.
  f.fake->stream()->emit_frame(800, 600);
  EXPECT_EQ((*f.next(**c))->width, 800u);
  EXPECT_EQ((*c)->height(), 600u);

  // The restart counter asks for a rebuild too.
  f.epoch->fetch_add(1);
  EXPECT_FALSE(*f.next(**c));
  EXPECT_EQ(f.fake->streams_created(), 3);
}

// A stream that ended is restarted for ten seconds while no display is listed (all asleep, or
// being rearranged); a display gone while another stays listed is not waited for.
TEST(ScreenCapture, RebuildGivesUpAfterTenSecondsOrAtOnceForAGoneDisplay) {
  Fixture f;
  common::log::ScopedCapture logs;
  auto c = f.open();
  ASSERT_TRUE(c);
  f.fake->stream()->end(-3815);
  f.fake->displays_[0].asleep = f.fake->displays_[1].asleep = true;  // no longer shareable
  const int64_t t0 = f.fake->fake_clock.now().ns;
  auto r = f.next(**c);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().stopped_at_host);
  EXPECT_EQ(r.error().text, "the capture of display-1 did not come back: display-1 is not attached");
  EXPECT_GE(f.fake->fake_clock.now().ns - t0, 10'000'000'000);
  EXPECT_LT(f.fake->fake_clock.now().ns - t0, 10'100'000'000);
  EXPECT_GT(logs.sink().count("kavro: capture rebuild: display-1 is not attached"), 100u);
  // A later call tries afresh and succeeds once the display is back.
  f.fake->displays_[0].asleep = f.fake->displays_[1].asleep = false;
  auto again = f.next(**c);
  ASSERT_TRUE(again);
  EXPECT_TRUE(f.fake->stream()->running());

  f.fake->stream()->end(-3815);
  {
    std::lock_guard l(f.fake->lock());
    f.fake->displays_.erase(f.fake->displays_.begin());
  }
  const int64_t t1 = f.fake->fake_clock.now().ns;
  auto gone = f.next(**c);
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().stopped_at_host);
  EXPECT_EQ(gone.error().text, "the capture of display-1 ended: the display is gone");
  EXPECT_EQ(f.fake->fake_clock.now().ns, t1);
}

TEST(ScreenCapture, StartFailures) {
  struct Case {
    const char* want;
    std::function<void(platform::fake::FakeBackend&)> script;
  };
  const Case cases[] = {
      {"screen recording is not granted to this process", [](auto& b) { b.capture_granted = false; }},
      {"display-1 is not attached", [](auto& b) { b.displays_[0].asleep = true; }},
      {"screencapturekit did not list the shareable displays within 20 s",
       [](auto& b) { b.content_reply = platform::fake::Reply::Never; }},
      {"screen recording is not granted: screencapturekit refused to list the shareable displays (-3801)",
       [](auto& b) { b.content_error = -3801; }},
      {"screencapturekit could not list the shareable displays (0)", [](auto& b) { b.content_error = 0; }},
      {"screencapturekit could not add the stream output (-3802)", [](auto& b) { b.add_output_error = -3802; }},
      {"screencapturekit did not start the capture within 5 s",
       [](auto& b) { b.start_reply = platform::fake::Reply::Never; }},
      {"screencapturekit could not start the capture (-3805)", [](auto& b) { b.start_error = -3805; }},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.script(*f.fake);
    auto r = f.open();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(f.fake->stream(), nullptr) << c.want;  // nothing left half-running
  }
  Fixture f;
  auto bad = ScreenCapture::open_with({"screen-1", {}, {}}, f.epoch, nullptr, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "screen-1 is not a macos display");
}

TEST(ScreenCapture, StopLogsStatusesAndNeverFails) {
  Fixture f;
  common::log::ScopedCapture logs;
  auto c = f.open();
  ASSERT_TRUE(c);
  f.fake->stream()->emit_frame(640, 480);
  ASSERT_TRUE(*f.next(**c));
  f.fake->stop_reply = platform::fake::Reply::Never;
  (*c)->stop();
  EXPECT_EQ(f.fake->stream(), nullptr);
  EXPECT_EQ(logs.sink().count("kavro: capture stop: screencapturekit did not stop the capture within 5 s"), 1u);
  EXPECT_EQ(logs.sink().count("kavro: display-1 stream ended, frame statuses: complete 1, idle 0, blank 0, "
                              "suspended 0, started 0, stopped 0, unknown 0"),
            1u);
  (*c)->stop();  // nothing more to do
}

TEST(CaptureSource, WakesTheDisplayAndHoldsItAwake) {
  {
    Fixture f;
    common::log::ScopedCapture logs;
    auto src = platform::macos::CaptureSource::open(displays::mac::output(1), f.epoch);
    ASSERT_TRUE(src) << src.error();
    EXPECT_EQ(f.fake->activity_declared(), 1);
    EXPECT_EQ(f.fake->held_assertions(), std::set<uint32_t>{(*src)->assertion()});  // activity released at once
    EXPECT_EQ(logs.sink().count("woke in"), 0u);
    // Without a cursor image the stream paints the pointer.
    EXPECT_TRUE((*src)->capture().shows_cursor());
    EXPECT_TRUE(f.fake->last_settings().shows_cursor);
    src->reset();
    EXPECT_TRUE(f.fake->held_assertions().empty());
  }
  {
    Fixture f;
    common::log::ScopedCapture logs;
    auto out = displays::mac::output(2);
    f.fake->displays_[1].asleep = true;
    f.fake->displays_[1].wakes_after = 1'200'000'000;
    f.fake->cursor = platform::SystemCursor{1, 1, 0, 0, 1, 1, {0, 0, 0, 255}};
    auto src = platform::macos::CaptureSource::open(out, f.epoch);
    ASSERT_TRUE(src) << src.error();
    EXPECT_EQ(logs.sink().count("kavro: the display was asleep and woke in 12"), 1u);
    EXPECT_FALSE((*src)->capture().shows_cursor());
  }
  {
    Fixture f;
    common::log::ScopedCapture logs;
    auto out = displays::mac::output(2);
    f.fake->displays_[1].asleep = true;
    f.fake->activity_fails = 0xe00002bc;
    auto src = platform::macos::CaptureSource::open(out, f.epoch);
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error(), "display-2 is not attached");
    EXPECT_EQ(logs.sink().count("kavro: the display was asleep and did not wake within 5s"), 1u);
    EXPECT_EQ(logs.sink().count("kavro: could not declare the user active (iokit 0xe00002bc)"), 1u);
    EXPECT_TRUE(f.fake->held_assertions().empty());
  }
}

TEST(PixelTransfer, ScalesAndRefusesOtherSizes) {
  using gpu::vt_transfer::PixelTransfer;
  auto src = platform::PixelBuffer::allocate(platform::PixelFormat::NV12, 64, 32);
  std::memset(src.data(0), 100, src.stride(0) * src.plane_height(0));
  std::memset(src.data(1), 140, src.stride(1) * src.plane_height(1));
  capture::Frame frame{src, 77, 64, 32};
  EXPECT_EQ(PixelTransfer::open(capture::Frame{{}, 0, 64, 32}, 32, 16).error().text(), "frame carries no pixel buffer");
  auto t = PixelTransfer::open(frame, 32, 16);
  ASSERT_TRUE(t);
  auto a = t->scale(frame);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ts, 77);
  EXPECT_EQ(a->width, 32u);
  EXPECT_EQ(a->buffer.data(0)[5], 100);
  EXPECT_EQ(a->buffer.data(1)[3], 140);
  auto kept = a->buffer;
  auto other = platform::PixelBuffer::allocate(platform::PixelFormat::NV12, 60, 32);
  auto e = t->scale(capture::Frame{other, 1, 60, 32});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "frame is (60, 32), the scaler was opened for (64, 32)");
  EXPECT_EQ(t->scale(capture::Frame{{}, 1, 64, 32}).error().text(), "frame carries no pixel buffer");
  EXPECT_EQ(kept.data(0)[5], 100);  // the earlier output is still valid
  auto b = t->scale(frame);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->buffer.same(kept));
}

}  // namespace

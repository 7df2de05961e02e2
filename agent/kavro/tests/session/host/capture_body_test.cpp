// The capture thread's body in memory: the fake platform's display and stream, a scripted
// encoder backend, and the two queues held by the test as the session loop would hold them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "platform/display_outputs.h"
#include "platform/fake/fake_backend.h"
#include "session/host/capture_thread.h"

namespace session::host {
namespace {

using namespace std::chrono_literals;
using encode::Codec;
namespace ch = kavro::signal::messages::channel;

constexpr std::uint32_t kW = 64, kH = 48;

// An encoder backend whose encoders answer at once; every encode fails while `failing`.
struct Backend {
  encode::BackendCaps caps{"videotoolbox", {{Codec::H264, 4096, 4096}, {Codec::H265, 4096, 4096}}, false, 60, 2};
  std::atomic<bool> failing{false};
  std::atomic<int> made{0};

  struct Scripted final : encode::Encoder {
    Scripted(Backend& b, encode::EncoderParams p) : b(b), p(p) {}
    common::Result<std::optional<encode::EncodedFrame>, encode::Error> encode(const capture::Frame& f,
                                                                              bool key) override {
      if (b.failing) return common::err(encode::Error{"the session went away"});
      encode::EncodedFrame e;
      e.data = {0, 0, 0, 1, 0x65};
      e.seq = seq++;
      e.key = key;
      e.codec = p.codec;
      e.width = f.width;
      e.height = f.height;
      e.output_ts = common::clock::monotonic_now().ns;
      return std::optional<encode::EncodedFrame>(std::move(e));
    }
    void set_sink(encode::Sink) override {}
    common::Status<encode::Error> set_bitrate(std::uint32_t) override { return common::ok; }
    Backend& b;
    encode::EncoderParams p;
    std::uint64_t seq = 0;
  };

  encode::select::Compiled compiled() {
    encode::select::Compiled c;
    c.videotoolbox_caps = [this]() -> const encode::BackendCaps& { return caps; };
    c.videotoolbox_create = [this](const encode::EncoderParams& p)
        -> common::Result<std::unique_ptr<encode::Encoder>, encode::Error> {
      ++made;
      return std::unique_ptr<encode::Encoder>(std::make_unique<Scripted>(*this, p));
    };
    return c;
  }
};

// One capture thread on the fake display; the test plays the session loop.
struct Body {
  platform::fake::ScopedFake fake;
  Backend backend;
  std::optional<common::queue::Sender<ToCapture>> commands;
  std::optional<common::queue::Receiver<FromWorker>> from;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread thread;

  explicit Body(std::function<void(platform::fake::FakeBackend&)> script = {}) {
    fake->displays_ = {platform::fake::display(1, 0, 0, kW, kH)};
    if (script) script(*fake);
    auto [to_loop, loop_rx] = common::queue::bounded<FromWorker>(kFromWorkerCapacity);
    auto [cmd_tx, cmd_rx] = common::queue::bounded<ToCapture>(kToCaptureCapacity);
    commands.emplace(std::move(cmd_tx));
    from.emplace(std::move(loop_rx));
    auto compiled = backend.compiled();
    std::vector<encode::BackendCaps> backends;
    encode::select::probe_further(backends, compiled);
    CaptureCtx ctx{platform::macos::enumerate_outputs().at(0), std::move(backends), std::move(to_loop),
                   std::move(cmd_rx), stop, drops, SessionClock{}, std::move(compiled)};
    thread = std::thread([ctx = std::move(ctx)]() mutable { capture_thread(std::move(ctx)); });
  }
  ~Body() {
    stop->store(true);
    commands.reset();
    if (thread.joinable()) thread.join();
  }

  void send(ToCapture c) { ASSERT_TRUE(commands->send(std::move(c))); }
  void tiers(std::uint32_t w, std::uint32_t h) { send(ToCapture{to_capture::SetTiers{{{w, h, 1'000'000, 60, Codec::H264}}}}); }

  // The next item the thread sends, within `limit`.
  std::optional<FromWorker> next(Duration limit = 5s) {
    auto got = from->recv(limit);
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  // The next item of kind T, noting what came before it in `skipped`.
  template <class T>
  std::optional<T> next_of(Duration limit = 5s, std::vector<FromWorker>* skipped = nullptr) {
    const Instant until = common::clock::monotonic_now() + limit;
    for (;;) {
      const Instant now = common::clock::monotonic_now();
      if (now >= until) return std::nullopt;
      auto item = next(until - now);
      if (!item) return std::nullopt;
      if (auto* t = std::get_if<T>(&*item)) return std::move(*t);
      if (skipped) skipped->push_back(std::move(*item));
    }
  }
  // Pauses the capture and waits until it has let its stream go.
  void pause() {
    send(ToCapture{to_capture::Pause{}});
    for (auto waited = 0ms; fake->stream(); waited += 2ms) {
      ASSERT_LT(waited, 5s) << "the paused capture kept its stream";
      std::this_thread::sleep_for(2ms);
    }
  }
  // Once opened, one frame encoded, then paused.
  void encode_one_and_pause() {
    ASSERT_TRUE(next_of<from_worker::Opened>());
    tiers(kW, kH);
    frame();
    ASSERT_TRUE(next_of<from_worker::Frame>());
    pause();
  }
  // Waits until the thread's current stream exists (the n-th made) and delivers a frame on it.
  void frame(std::uint32_t w = kW, std::uint32_t h = kH, int stream = 1) {
    for (auto waited = 0ms; fake->streams_created() < stream || !fake->stream() || !fake->stream()->running();
         waited += 2ms) {
      ASSERT_LT(waited, 5s) << "no running stream";
      std::this_thread::sleep_for(2ms);
    }
    fake->stream()->emit_frame(w, h);
  }
};

template <class T>
std::size_t count(const std::vector<FromWorker>& items) {
  return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](const auto& i) { return std::holds_alternative<T>(i); }));
}

std::optional<ch::CursorShape> shape_in(const std::vector<FromWorker>& items) {
  for (const auto& i : items)
    if (const auto* c = std::get_if<from_worker::Cursor>(&i))
      if (const auto* s = std::get_if<ch::CursorShape>(&c->record.body)) return *s;
  return std::nullopt;
}

platform::SystemCursor arrow() {
  platform::SystemCursor c;
  c.width_pt = c.height_pt = 8;
  c.px_width = c.px_height = 8;
  c.bgra.assign(8 * 8 * 4, 0xff);
  return c;
}

// Open and announce once; pause and resume on the same display without a second
// announcement, with cursor shapes numbered from 1 again and a key frame first.
TEST(CaptureBody, OpensPausesAndResumes) {
  Body b([](auto& f) {
    f.cursor = arrow();
    f.pointer_at = platform::PointerLocation{10, 10};
  });
  auto opened = b.next_of<from_worker::Opened>();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->width, kW);
  EXPECT_EQ(opened->height, kH);

  b.tiers(kW, kH);
  b.frame();
  std::vector<FromWorker> before;
  auto first = b.next_of<from_worker::Frame>(5s, &before);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->frame->key);
  ASSERT_TRUE(shape_in(before));
  EXPECT_EQ(shape_in(before)->id, 1u);
  EXPECT_EQ(count<from_worker::Encoder>(before), 1u);

  b.pause();
  b.send(ToCapture{to_capture::Resume{}});
  b.frame(kW, kH, 2);
  std::vector<FromWorker> after;
  auto again = b.next_of<from_worker::Frame>(5s, &after);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->frame->key);
  EXPECT_EQ(count<from_worker::Opened>(after) + count<from_worker::SourceResized>(after), 0u);
  ASSERT_TRUE(shape_in(after));
  EXPECT_EQ(shape_in(after)->id, 1u);
  // The encoder name was announced already and is not announced again.
  EXPECT_EQ(count<from_worker::Encoder>(after), 0u);
}

// The displays changed while the capture was paused (nobody watched): the one it captured is
// gone, not asleep. On resume the capture takes the main display, as start-up does, and tells
// the loop its size and where it lies, so that the pointer follows.
TEST(CaptureBody, ADisplayGoneWhilePausedGivesWayToTheMainDisplay) {
  Body b;
  b.encode_one_and_pause();
  {
    std::lock_guard l(b.fake->lock());
    auto beside = platform::fake::display(7, 0, 0, 40, 30);
    auto main = platform::fake::display(8, 40, 0, 32, 24);
    main.main = true;
    b.fake->displays_ = {beside, main};
  }
  common::log::ScopedCapture logs;
  b.send(ToCapture{to_capture::Resume{}});
  std::vector<FromWorker> skipped;
  auto moved = b.next_of<from_worker::SourceResized>(5s, &skipped);
  ASSERT_TRUE(moved) << count<from_worker::Stopped>(skipped) << " stopped";
  EXPECT_EQ(count<from_worker::Stopped>(skipped), 0u);
  EXPECT_EQ(moved->width, 32u);
  EXPECT_EQ(moved->height, 24u);
  EXPECT_EQ(moved->rect, (capture::Rect{40, 0, 72, 24}));
  EXPECT_EQ(logs.sink().count("kavro: display-1 is gone; capturing the main display display-8 instead"), 1u);
  EXPECT_EQ(logs.sink().count("asleep"), 0u);

  b.tiers(32, 24);
  b.frame(32, 24, 2);
  auto f = b.next_of<from_worker::Frame>();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->frame->key);
  EXPECT_EQ(f->frame->width, 32u);
}

// Opened again for a viewer after a pause, a capture whose start fails is started again, as a
// rebuild is, while its display is listed: a start that fails a few times costs the session
// nothing; one that has not come back after the rebuild's 10 s ends it as a rebuild does.
TEST(CaptureBody, AStartThatFailsAfterAPauseIsRetriedWhileTheDisplayIsListed) {
  struct Case {
    int failures;
    bool for_good;
  };
  for (const Case c : {Case{3, false}, Case{0, true}}) {
    SCOPED_TRACE(testing::Message() << c.failures << " failures" << (c.for_good ? ", for good" : ""));
    common::log::ScopedCapture logs(common::log::Level::Info);
    Body b;
    b.encode_one_and_pause();
    {
      std::lock_guard l(b.fake->lock());
      b.fake->start_errors.assign(c.failures, platform::kCaptureDisplayLost);
      if (c.for_good) b.fake->start_error = platform::kCaptureDisplayLost;
    }
    b.send(ToCapture{to_capture::Resume{}});
    if (c.for_good) {
      auto stopped = b.next_of<from_worker::Stopped>();
      ASSERT_TRUE(stopped);
      EXPECT_EQ(stopped->outcome, Outcome::CaptureUnavailable);
      b.thread.join();
      EXPECT_EQ(logs.sink().count("kavro: could not duplicate display-1: the capture of display-1 did not come back: "
                                  "screencapturekit could not start the capture (-3815)"),
                1u);
      EXPECT_GT(b.fake->streams_created(), 100) << "10 s of starts 50 ms apart";
      continue;
    }
    b.frame(kW, kH, 2 + c.failures);
    std::vector<FromWorker> skipped;
    auto f = b.next_of<from_worker::Frame>(5s, &skipped);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->frame->key);
    EXPECT_EQ(count<from_worker::Stopped>(skipped), 0u);
    EXPECT_EQ(b.fake->streams_created(), 2 + c.failures);
    EXPECT_EQ(logs.sink().count("could not duplicate"), 0u);
  }
}

// A source that changes size is announced once and encodes nothing until the loop sends
// tiers for the new size.
TEST(CaptureBody, ASizeChangeWaitsForTheNextTiers) {
  Body b;
  ASSERT_TRUE(b.next_of<from_worker::Opened>());
  b.tiers(kW, kH);
  b.frame();
  ASSERT_TRUE(b.next_of<from_worker::Frame>());

  b.frame(32, 24);
  std::vector<FromWorker> skipped;
  auto resized = b.next_of<from_worker::SourceResized>(5s, &skipped);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->width, 32u);
  EXPECT_EQ(resized->height, 24u);
  b.frame(32, 24);
  b.frame(32, 24);
  std::vector<FromWorker> meanwhile;
  EXPECT_FALSE(b.next_of<from_worker::Frame>(300ms, &meanwhile));
  EXPECT_EQ(count<from_worker::SourceResized>(meanwhile), 0u);

  b.tiers(32, 24);
  b.frame(32, 24);
  auto f = b.next_of<from_worker::Frame>();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->frame->key);
  EXPECT_EQ(f->frame->width, 32u);
}

// A still screen: the last picture is encoded again, no sooner than 500 ms after the
// pass's previous encode.
TEST(CaptureBody, AStillScreenRepeatsEvery500ms) {
  Body b;
  ASSERT_TRUE(b.next_of<from_worker::Opened>());
  b.tiers(kW, kH);
  b.frame();
  std::vector<std::int64_t> at;
  for (int i = 0; i < 3; ++i) {
    auto f = b.next_of<from_worker::Frame>(5s);
    ASSERT_TRUE(f) << "encode " << i;
    at.push_back(f->frame->output_ts);
  }
  // Stamped inside the encode call, a little after the turn's own reading of the clock, so
  // the gaps may come out a little short of 500 ms; a repeat at every turn would be 8 ms.
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 400'000'000) << i;
}

// A backend whose very first encode fails is out for the session: its codecs go, and with
// no backend left the thread ends without an encoder.
TEST(CaptureBody, ABackendThatNeverEncodedIsGivenUp) {
  common::log::ScopedCapture logs(common::log::Level::Info);
  Body b;
  b.backend.failing = true;
  ASSERT_TRUE(b.next_of<from_worker::Opened>());
  b.tiers(kW, kH);
  b.frame();
  auto codecs = b.next_of<from_worker::Codecs>();
  ASSERT_TRUE(codecs);
  EXPECT_TRUE(codecs->caps.empty());
  b.frame();
  auto stopped = b.next_of<from_worker::Stopped>();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->outcome, Outcome::NoEncoder);
  b.thread.join();
  EXPECT_EQ(logs.sink().count("kavro: videotoolbox is out for the rest of this session"), 1u);
  EXPECT_EQ(logs.sink().count("kavro: could not open the encoder: "), 1u);
}

// The pointer on the last pixel column and row is at 1; one that does not move gives no
// second record.
TEST(CaptureBody, PointerRecordsReachOneAtTheLastColumn) {
  Body b([](auto& f) { f.pointer_at = platform::PointerLocation{kW - 1, kH - 1}; });
  std::vector<FromWorker> items;
  ASSERT_TRUE(b.next_of<from_worker::Opened>(5s, &items));
  b.tiers(kW, kH);
  b.frame();
  ASSERT_TRUE(b.next_of<from_worker::Frame>(5s, &items));
  std::vector<ch::CursorPos> positions;
  for (const auto& i : items)
    if (const auto* c = std::get_if<from_worker::Cursor>(&i))
      if (const auto* p = std::get_if<ch::CursorPos>(&c->record.body)) positions.push_back(*p);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].x, 1.0);
  EXPECT_EQ(positions[0].y, 1.0);
}

// A display that cannot be opened ends the thread with its report.
TEST(CaptureBody, ADisplayThatCannotBeOpened) {
  common::log::ScopedCapture logs(common::log::Level::Info);
  Body b([](auto& f) { f.add_output_error = -3801; });
  auto stopped = b.next_of<from_worker::Stopped>();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->outcome, Outcome::CaptureUnavailable);
  b.thread.join();
  EXPECT_EQ(logs.sink().count("kavro: could not duplicate display-1: "), 1u);
}

}  // namespace
}  // namespace session::host

// The loopback's conversion and failures, the timeline, the fan-out and the feature,
// over the fake backend's audio role.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "audio/live.h"
#include "audio/loopback.h"
#include "audio/opus.h"
#include "common/log.h"
#include "platform/fake/fake_backend.h"

namespace {

using audio::opus::Packet;
using platform::fake::ScopedFake;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Loopback, ConvertsSamplesAndRefusesOtherLayouts) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767}, {-1.0f, -32767}, {1.5f, 32767}, {-2.0f, -32768}, {0.00002f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 32767}};
  for (const auto& c : cases) EXPECT_EQ(audio::sck::to_i16(c.in), c.out) << c.in;

  audio::sck::Layout l{44100, platform::kAudioFormatLinearPcm, 0x21, 32, 2};
  EXPECT_EQ(audio::sck::text(audio::sck::Refusal{audio::sck::LayoutRefusal{l}}),
            "screencapturekit delivered 'lpcm' 44100 hz 2 channels 32-bit float planar, not 48000 hz 2 channels "
            "32-bit float planar");
  EXPECT_EQ((audio::sck::Layout{48000, 0x6c70636d, 0, 16, 1}.text()), "'lpcm' 48000 hz 1 channels 16-bit integer interleaved");

  ScopedFake fake;
  auto lb = audio::sck::Loopback::open();
  ASSERT_TRUE(lb) << lb.error();
  auto& a = fake->fake_audio;
  std::vector<float> left(480, 0.5f), right(480, -0.25f);
  ASSERT_TRUE(a.emit_planar(left, right));
  platform::AudioSample refused;
  refused.format = platform::AudioFormat{44100, platform::kAudioFormatLinearPcm, 0x21, 32, 2};
  ASSERT_TRUE(a.emit(refused));
  refused.format->sample_rate = 48000;
  refused.format->flags = 0x1;  // interleaved
  ASSERT_TRUE(a.emit(refused));
  ASSERT_TRUE(a.emit(platform::AudioSample{}));
  platform::AudioSample one_plane;
  one_plane.format = platform::AudioFormat{48000, platform::kAudioFormatLinearPcm, 0x21, 32, 2};
  one_plane.planes = {platform::AudioPlane{reinterpret_cast<const uint8_t*>(left.data()), 480 * 4, 1}};
  ASSERT_TRUE(a.emit(one_plane));
  EXPECT_EQ((*lb)->shared().refused.load(), 4u);

  std::vector<int16_t> out;
  auto n = (*lb)->drain(out);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 960u);
  EXPECT_EQ(out[0], 16383);
  EXPECT_EQ(out[1], -8191);

  // A full queue drops whole buffers and keeps what it holds.
  std::vector<float> big(9250, 0.1f);
  ASSERT_TRUE(a.emit_planar(big, big));  // 18,500 samples
  ASSERT_TRUE(a.emit_planar(left, left));
  EXPECT_EQ((*lb)->shared().dropped.load(), 960u);
  out.clear();
  EXPECT_EQ(*(*lb)->drain(out), 18500u);

  ASSERT_TRUE(a.end(-3815));
  for (int i = 0; i < 3; ++i) {
    auto r = (*lb)->drain(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the screencapturekit audio stream stopped (-3815)");
  }
}

TEST(Loopback, OpenFailures) {
  struct Case {
    std::function<void(platform::fake::FakeAudio&)> script;
    std::string error;
    int content_requests;
  } cases[] = {
      {[](auto& a) { a.granted = false; },
       "screen recording is not granted to this process, and screencapturekit's audio needs it", 0},
      {[](auto& a) { a.displays.clear(); }, "screencapturekit lists no display (an asleep display is not listed)", 1},
      {[](auto& a) { a.content_never = true; }, "screencapturekit did not list the shareable displays within 20 s", 1},
      {[](auto& a) { a.content_error = -3801; },
       "screen recording is not granted: screencapturekit refused to list the shareable displays (-3801)", 1},
      {[](auto& a) { a.create_error = -3802; }, "screencapturekit could not add the audio output (-3802)", 1},
      {[](auto& a) { a.start_never = true; }, "screencapturekit did not start the audio capture within 5 s", 1},
      {[](auto& a) { a.start_error = -3805; }, "screencapturekit could not start the audio capture (-3805)", 1},
  };
  for (auto& c : cases) {
    ScopedFake fake;
    c.script(fake->fake_audio);
    auto lb = audio::sck::Loopback::open();
    ASSERT_FALSE(lb);
    EXPECT_EQ(lb.error(), c.error);
    EXPECT_EQ(fake->fake_audio.content_requests(), c.content_requests);
  }
}

TEST(Timeline, SilenceKeepsPaceAndTimesStepByFrame) {
  audio::opus::Timeline t;
  t.base = 4800;
  t.started_ns = 1'000'000'000;
  t.keep_pace(t.started_ns + 1'005'000'000);  // 1 s later: 100 frames due
  EXPECT_EQ(t.silence, 100u);
  int16_t frame[audio::opus::kFrameSamples];
  uint64_t ts = 0, n = 0, last = 0;
  while (t.cut(frame, ts)) {
    if (n > 0) {
      EXPECT_EQ(ts - last, 480u);
    }
    last = ts;
    ++n;
  }
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(last, 4800u + 99 * 480);
  // Drained samples count against what is due: no extra silence.
  t.pending.assign(960 * 3, 1);
  t.keep_pace(t.started_ns + 1'030'000'000);
  EXPECT_EQ(t.silence, 100u);
}

TEST(FanOut, FullQueuesMissPacketsAndDroppedTracksLeave) {
  auto slow = audio::live::subscribe();
  auto fast = audio::live::subscribe();
  {
    auto gone = audio::live::subscribe();
  }
  for (uint64_t i = 0; i < 60; ++i) {
    audio::live::fan_out(Packet{{1, 2, 3}, i * 480});
    auto p = fast.try_recv();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ts, i * 480);
  }
  EXPECT_EQ(slow.size(), 50u);
  EXPECT_EQ(slow.try_recv()->ts, 0u);
  audio::live::Audio feature;
  feature.stop();  // closes every queue
  while (slow.try_recv()) {
  }
  EXPECT_EQ(slow.try_recv().error(), common::queue::RecvError::Disconnected);
  EXPECT_EQ(fast.try_recv().error(), common::queue::RecvError::Disconnected);
}

TEST(AudioFeature, NoEndpointMuteAndStop) {
  ScopedFake fake;
  fake->fake_audio.output_device = 0;
  audio::live::Timing fast{1'000'000, 20'000'000, 20'000'000};
  audio::live::Audio feature(fast);
  session::FeatureStatus st;
  feature.status(st);
  EXPECT_FALSE(st.audio);
  session::SessionHandle h;
  ASSERT_TRUE(feature.start(h));
  for (int i = 0; i < 1000 && feature.shared().endpoint.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  feature.status(st);
  EXPECT_EQ(st.audio, ipc::AudioState::NoEndpoint);
  EXPECT_EQ(fake->fake_audio.content_requests(), 0);

  ASSERT_TRUE(feature.on_message(session::Channel::KavroControl, false, bytes(R"({"t":"mute","on":true})")));
  EXPECT_TRUE(feature.shared().muted.load());
  ASSERT_TRUE(feature.on_message(session::Channel::KavroInput, true, bytes(R"({"t":"mute","on":false})")));
  ASSERT_TRUE(feature.on_message(session::Channel::KavroControl, true, bytes("not json")));
  EXPECT_TRUE(feature.shared().muted.load());
  ASSERT_TRUE(feature.on_message(session::Channel::KavroControl, true, bytes(R"({"t":"mute","on":false})")));
  EXPECT_FALSE(feature.shared().muted.load());

  // The device appears: the loopback opens and silence keeps 100 packets a second.
  auto track = audio::live::subscribe();
  {
    std::lock_guard l(fake->fake_audio.lock());
    fake->fake_audio.output_device = 7;
  }
  std::vector<Packet> got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (got.size() < 30 && std::chrono::steady_clock::now() < until) {
    auto p = track.recv(std::chrono::milliseconds(50));
    if (p) got.push_back(std::move(*p));
  }
  ASSERT_GE(got.size(), 30u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].ts - got[i - 1].ts, 480u);
  feature.status(st);
  EXPECT_EQ(st.audio, ipc::AudioState::Ok);
  // A second start lets the earlier thread go without ending the process.
  ASSERT_TRUE(feature.start(h));
  feature.stop();
  while (track.try_recv()) {
  }
  EXPECT_EQ(track.try_recv().error(), common::queue::RecvError::Disconnected);
  // The thread let go ends within one of its waits; it uses the backend until then.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Counts the log lines that start with a prefix.
struct CountingSink final : common::log::Sink {
  std::mutex m;
  std::vector<std::string> lines;
  void write(const common::log::Record& r) override {
    std::lock_guard l(m);
    lines.emplace_back(r.message);
  }
  int count(std::string_view prefix) {
    std::lock_guard l(m);
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
  }
};

TEST(AudioFeature, OpenFailureIsLoggedOncePerRun) {
  ScopedFake fake;
  auto sink = std::make_shared<CountingSink>();
  auto previous = common::log::replace(sink);
  const auto previous_level = common::log::max_level();
  common::log::set_max_level(common::log::Level::Debug);
  {
    std::lock_guard l(fake->fake_audio.lock());
    fake->fake_audio.granted = false;
  }
  audio::live::Audio feature({1'000'000, 10'000'000, 10'000'000});
  session::SessionHandle h;
  ASSERT_TRUE(feature.start(h));
  const std::string failing = "kavro: host audio is not capturing: ";
  auto wait_for = [&](const std::string& prefix, int n) {
    for (int i = 0; i < 1000 && sink->count(prefix) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  wait_for(failing, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // many retries
  EXPECT_EQ(sink->count(failing), 1);
  {
    std::lock_guard l(fake->fake_audio.lock());
    fake->fake_audio.granted = true;
  }
  wait_for("kavro: host audio capture is running", 1);
  EXPECT_EQ(sink->count("kavro: host audio capture is running"), 1);
  {
    std::lock_guard l(fake->fake_audio.lock());
    fake->fake_audio.granted = false;
  }
  fake->fake_audio.end(-3815);  // the stream stops; reopening fails again
  wait_for(failing, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink->count(failing), 2);
  EXPECT_EQ(sink->count("kavro: host audio capture stopped: the screencapturekit audio stream stopped (-3815)"), 1);
  feature.stop();
  common::log::replace(previous);
  common::log::set_max_level(previous_level);
}

}  // namespace

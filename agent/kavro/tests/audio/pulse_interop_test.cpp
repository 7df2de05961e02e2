// A tone played into a private PulseAudio server's null sink comes back through the
// loopback of its monitor, the timeline and Opus, and is decoded with libopus.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "audio/live.h"
#include "common/log.h"
#include "pulse_server.h"

namespace {

using audio::opus::Packet;
using Clock = std::chrono::steady_clock;
using vellmar::testing::pulse::write_tone;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Channel {
  double hz = 0, rms = 0;
};

// Frequency and level of one channel of interleaved samples, over its longest run of
// sounding 10 ms frames: on a loaded machine late buffers leave silent frames between
// runs (the timeline fills what is missing when a pass comes due).
Channel analyse(const std::vector<int16_t>& pcm, int channel) {
  const size_t frames = pcm.size() / 960;
  size_t best_start = 0, best_len = 0, start = 0, len = 0;
  for (size_t f = 0; f < frames; ++f) {
    int peak = 0;
    for (size_t i = 0; i < 480; ++i) peak = std::max(peak, std::abs(int(pcm[f * 960 + 2 * i + channel])));
    if (peak >= 1000) {
      if (len == 0) start = f;
      if (++len > best_len) best_start = start, best_len = len;
    } else {
      len = 0;
    }
  }
  std::vector<double> x;
  for (size_t i = best_start * 480; i < (best_start + best_len) * 480; ++i) x.push_back(pcm[2 * i + channel]);
  if (x.size() < 4800) return {};
  double sum = 0;
  for (double v : x) sum += v * v;
  Channel c{0, std::sqrt(sum / double(x.size()))};
  double best = 0;
  for (double hz = 100; hz <= 2000; hz += 2) {
    double re = 0, im = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      re += x[i] * std::cos(2 * M_PI * hz * double(i) / 48000);
      im += x[i] * std::sin(2 * M_PI * hz * double(i) / 48000);
    }
    if (re * re + im * im > best) best = re * re + im * im, c.hz = hz;
  }
  return c;
}

// The feature's log lines on stderr, for a failing run.
struct StderrSink final : common::log::Sink {
  void write(const common::log::Record& r) override {
    fprintf(stderr, "[%s] %.*s\n", common::log::level_name(r.level), int(r.message.size()), r.message.data());
  }
};
const bool kLogged = [] {
  common::log::replace(std::make_shared<StderrSink>());
  common::log::set_max_level(common::log::Level::Debug);
  return true;
}();

class Collector {
 public:
  explicit Collector(audio::live::AudioTrack track) : track_(std::move(track)) {}
  // Everything that arrives within `d`.
  std::vector<Packet> take_for(std::chrono::milliseconds d) {
    std::vector<Packet> out;
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      auto p = track_.recv(std::chrono::milliseconds(20));
      if (p) {
        last_arrival_ = Clock::now();
        out.push_back(std::move(*p));
      }
    }
    return out;
  }
  // The next `n` packets, waiting at most `d` for each.
  std::vector<Packet> take(std::size_t n, std::chrono::seconds d) {
    std::vector<Packet> out;
    while (out.size() < n) {
      auto p = next(d);
      if (!p) break;
      out.push_back(std::move(*p));
    }
    return out;
  }
  // Waits up to `d` for the next packet.
  std::optional<Packet> next(std::chrono::milliseconds d) {
    auto p = track_.recv(d);
    if (!p) return std::nullopt;
    last_arrival_ = Clock::now();
    return std::move(*p);
  }
  // When the latest packet was received.
  Clock::time_point last_arrival() const { return last_arrival_; }

 private:
  audio::live::AudioTrack track_;
  Clock::time_point last_arrival_;
};

TEST(PulseAudio, NoServerIsNoEndpoint) {
  setenv("PULSE_SERVER", "unix:/nonexistent/vellmar/native", 1);
  audio::live::Audio feature({10'000'000, 100'000'000, 100'000'000});
  session::SessionHandle h;
  ASSERT_TRUE(feature.start(h));
  for (int i = 0; i < 1000 && feature.shared().endpoint.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  session::FeatureStatus st;
  feature.status(st);
  EXPECT_EQ(st.audio, ipc::AudioState::NoEndpoint);
  feature.stop();
}

TEST(PulseAudio, ToneComesBackThroughOpus) {
  vellmar::testing::pulse::Server server;
  const std::string tone = server.dir() + "/tone.raw";
  write_tone(tone, 30);
  pid_t player = server.play(tone);

  Collector track(audio::live::subscribe());
  audio::live::Audio feature({10'000'000, 200'000'000, 200'000'000});
  session::SessionHandle h;
  ASSERT_TRUE(feature.start(h));
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  auto decode = [&](const Packet& p, std::vector<int16_t>& pcm) {
    int16_t out[5760 * 2];
    const int n = opus_decode(dec, p.data.data(), int(p.data.size()), out, 5760, 0);
    EXPECT_EQ(n, 480);
    if (n > 0) pcm.insert(pcm.end(), out, out + 2 * n);
  };
  // Silence keeps the pace until the player's sound arrives.
  std::optional<Packet> first;
  const auto sound_until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < sound_until) {
    first = track.next(std::chrono::seconds(1));
    if (!first) continue;
    std::vector<int16_t> pcm;
    decode(*first, pcm);
    if (std::any_of(pcm.begin(), pcm.end(), [](int16_t v) { return std::abs(v) > 1000; })) break;
    first.reset();
  }
  ASSERT_TRUE(first) << "no sound within a minute";

  // A second and a half of sound, frame after frame; the pace itself is the timeline's
  // own test, where the clock is the test's.
  const auto got = track.take(150, std::chrono::seconds(60));
  ASSERT_EQ(got.size(), 150u);
  uint64_t prev = first->ts;
  for (const auto& p : got) {
    EXPECT_EQ(p.ts - prev, 480u);
    prev = p.ts;
    EXPECT_LE(p.data.size(), 1275u);
  }
  session::FeatureStatus st;
  feature.status(st);
  EXPECT_EQ(st.audio, ipc::AudioState::Ok);

  // Muted: nothing arrives, but the timeline goes on: the first packet after the mute is
  // further on than the next frame, by the frames cut while muted. A busy machine may cut
  // the last of them only after the unmute, so their count is not held against the clock. This runs while the track is
  // still drained: a 50-packet queue left alone overflows within half a second, and
  // what it kept would then be mistaken for the last packet before the mute. The gap
  // is held against the time between receiving the two packets it spans.
  uint64_t before = prev;
  for (const auto& p : track.take_for(std::chrono::milliseconds(50))) before = p.ts;
  ASSERT_TRUE(feature.on_message(session::Channel::KavroControl, false, bytes(R"({"t":"mute","on":true})")));
  for (const auto& p : track.take_for(std::chrono::milliseconds(100))) before = p.ts;  // what was under way
  const auto before_arrived = track.last_arrival();
  EXPECT_TRUE(track.take_for(std::chrono::milliseconds(1500)).empty());
  ASSERT_TRUE(feature.on_message(session::Channel::KavroControl, false, bytes(R"({"t":"mute","on":false})")));
  auto after = track.next(std::chrono::seconds(60));
  ASSERT_TRUE(after);
  const double gap_ticks = double(after->ts - before);
  const double elapsed_ticks = std::chrono::duration<double>(track.last_arrival() - before_arrived).count() * 48000;
  EXPECT_EQ((after->ts - before) % 480, 0u);
  EXPECT_GT(gap_ticks, 480.0);
  EXPECT_LT(gap_ticks, elapsed_ticks + 0.3 * 48000);

  // The server dies: no endpoint; it comes back: packets flow again.
  kill(player, SIGKILL);
  waitpid(player, nullptr, 0);
  server.stop(SIGKILL);
  const auto lost_until = Clock::now() + std::chrono::seconds(60);
  while (feature.shared().endpoint.load() != 2 && Clock::now() < lost_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  feature.status(st);
  EXPECT_EQ(st.audio, ipc::AudioState::NoEndpoint);
  server.start();
  player = server.play(tone);
  track.take_for(std::chrono::milliseconds(50));
  auto back = track.next(std::chrono::seconds(60));
  ASSERT_TRUE(back) << "no packet after the server came back";
  const auto ok_until = Clock::now() + std::chrono::seconds(60);
  while (feature.shared().endpoint.load() != 1 && Clock::now() < ok_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  feature.status(st);
  EXPECT_EQ(st.audio, ipc::AudioState::Ok);
  EXPECT_GT(back->ts, after->ts);

  feature.stop();
  kill(player, SIGKILL);
  waitpid(player, nullptr, 0);

  // The tone's analysis is slow under the sanitizers, so it comes last, once nothing
  // is waiting to be received.
  std::vector<int16_t> pcm;
  for (const auto& p : got) decode(p, pcm);
  opus_decoder_destroy(dec);
  ASSERT_GE(pcm.size(), 2u * 48000);
  const Channel left = analyse(pcm, 0), right = analyse(pcm, 1);
  EXPECT_NEAR(left.hz, 440, 10);
  EXPECT_NEAR(right.hz, 1000, 15);
  EXPECT_NEAR(left.rms, 0.5 / std::sqrt(2.0) * 32767, 0.1 * 11585);
  EXPECT_NEAR(right.rms, 0.25 / std::sqrt(2.0) * 32767, 0.1 * 5792);
}

}  // namespace

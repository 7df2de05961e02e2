// Tier passes of the capture thread: what a new tier list keeps, moves or remakes, and the
// hand-over of encoded frames to a full queue.
#include "session/host/capture_thread.h"

#include <gtest/gtest.h>

#include "platform/media_clock.h"
#include "platform/pixel_buffer.h"
#include "transport/rtc/sdp.h"

namespace session::host {
namespace {

using encode::Codec;

struct CountingEncoder final : encode::Encoder {
  explicit CountingEncoder(std::vector<std::uint32_t>* rates) : rates_(rates) {}
  common::Result<std::optional<encode::EncodedFrame>, encode::Error> encode(const capture::Frame&, bool) override {
    return std::optional<encode::EncodedFrame>();
  }
  void set_sink(encode::Sink) override {}
  common::Status<encode::Error> set_bitrate(std::uint32_t bps) override {
    rates_->push_back(bps);
    return common::ok;
  }
  std::vector<std::uint32_t>* rates_;
};

TEST(CaptureTiers, KeepMoveOrRemake) {
  const Instant t0{1'000'000'000};
  std::vector<TierPass> passes;
  apply_tiers(passes, {{1280, 720, 8'000'000, 60, Codec::H264}}, t0);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_TRUE(passes[0].force_key);  // a new pass starts with a key frame
  std::vector<std::uint32_t> rates;
  passes[0].encoder = std::make_unique<CountingEncoder>(&rates);
  passes[0].force_key = false;

  // Only the bitrate moved: the encoder stays and moves, no key frame.
  apply_tiers(passes, {{1280, 720, 6'000'000, 60, Codec::H264}}, t0);
  ASSERT_TRUE(passes[0].encoder);
  EXPECT_FALSE(passes[0].force_key);
  EXPECT_EQ(rates, std::vector<std::uint32_t>{6'000'000});
  EXPECT_EQ(passes[0].settings.bitrate, 6'000'000u);

  // A new codec in front gets a pass of its own; the H.264 pass is kept as it was.
  apply_tiers(passes, {{1920, 1080, 20'000'000, 60, Codec::H265}, {1280, 720, 6'000'000, 60, Codec::H264}}, t0);
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[0].settings.codec, Codec::H265);
  EXPECT_TRUE(passes[0].force_key);
  EXPECT_TRUE(passes[1].encoder);

  // Another frame rate remakes the encoder with a key frame; a dropped codec ends its pass.
  apply_tiers(passes, {{1280, 720, 6'000'000, 30, Codec::H264}}, t0);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_FALSE(passes[0].encoder);
  EXPECT_TRUE(passes[0].force_key);
  EXPECT_EQ(rates.size(), 1u);
}

TEST(CaptureTiers, HandOverCountsWhatTheQueueRefuses) {
  auto [tx, rx] = common::queue::bounded<FromWorker>(1);
  std::atomic<std::uint64_t> drops{0};
  EXPECT_TRUE(hand_over(tx, drops, encode::EncodedFrame{}));
  EXPECT_FALSE(hand_over(tx, drops, encode::EncodedFrame{}));
  EXPECT_EQ(drops.load(), 1u);
  rx.reset();
  EXPECT_FALSE(hand_over(tx, drops, encode::EncodedFrame{}));
  EXPECT_EQ(drops.load(), 2u);
}

// The profile-level-id of the first H.264 frame a tier encoder sends at that size.
std::string sent_profile(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate) {
  std::vector<encode::BackendCaps> backends;
  auto made = encode::select::create(backends, {w, h, 60, bitrate, Codec::H264});
  EXPECT_TRUE(made) << made.error().message;
  if (!made) return {};
  platform::PixelBufferPool pool(platform::PixelFormat::NV12, w, h);
  capture::Frame f{pool.get(), platform::macos::clock::now_ticks(), w, h};
  platform::fill_black(f.buffer);
  auto out = made->second->encode(f, false);
  EXPECT_TRUE(out && *out);
  if (!out || !*out) return {};
  const auto& au = (*out)->data;
  for (std::size_t i = 0; i + 4 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1)
      if (auto id = transport::rtc::sdp::h264_profile_level_id(std::span(au).subspan(i + 3))) return *id;
  ADD_FAILURE() << "no sequence parameter set";
  return {};
}

TEST(CaptureTiers, TheAnswersH264ProfileIsTheOneTheTopTierSends) {
  std::vector<encode::BackendCaps> backends;
  ASSERT_TRUE(encode::select::probe_further(backends));
  const std::string answered = h264_profile_level_id(backends, 1920, 1080, 20'000'000);
  ASSERT_EQ(answered.size(), 6u) << answered;
  EXPECT_EQ(answered, sent_profile(1920, 1080, 20'000'000));
  // A lower tier sends the same profile at a level no higher.
  const std::string lower = sent_profile(1280, 720, 4'000'000);
  EXPECT_EQ(lower.substr(0, 4), answered.substr(0, 4));
  EXPECT_LE(std::stoi(lower.substr(4), nullptr, 16), std::stoi(answered.substr(4), nullptr, 16));
  // Without an H.264 encoder: nothing.
  EXPECT_EQ(h264_profile_level_id(encode::select::without(backends, backends[0].backend), 1920, 1080, 20'000'000), "");
}

}  // namespace
}  // namespace session::host

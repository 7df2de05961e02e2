// Tier passes of the capture thread: what a new tier list keeps, moves or remakes, and the
// hand-over of encoded frames to a full queue.
#include "session/host/capture_thread.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace session::host

// Turning viewers' quality choices into encoder tiers: a viewer's ceiling from its
// "quality" record, its codec from its offer, the grouping of viewers into at most one
// tier per codec within the encoder budget, what each tier is encoded at, and the
// spacing of key-frame requests per tier. Pure computations of the session loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "encode/caps.h"
#include "session/host/pacing.h"
#include "model/quality.h"

namespace session::quality {

// The auto bitrate when maxBitrateKbps is 0; otherwise kbps × 1000 within 5 to 100 Mbit/s.
// maxFps 0 means 60, others are held to 15..60. Presets other than the three exact class
// labels select native.
Ceiling ceiling_from_quality(std::string_view preset, std::uint32_t max_bitrate_kbps, std::uint32_t max_fps,
                             std::uint32_t auto_bitrate);
// "auto" for (20 Mbit/s, 60, native); otherwise "{mbps}mbps/{class}/{fps}fps".
std::string ceiling_label(const Ceiling& c);

}  // namespace session::quality

namespace session {

// What one tier's encoder is asked to produce.
struct TierEncode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t fps = 0;
  encode::Codec codec = encode::Codec::H264;
  friend bool operator==(const TierEncode&, const TierEncode&) = default;
};

// A viewer's current rung and target, as its governor has them.
struct ViewerRate {
  std::string id;
  std::uint32_t fps = 0;
  quality::ResolutionClass cls = quality::ResolutionClass::Native;
  std::uint32_t bitrate = 0;
};

// H.265 first, then H.264: the first codec the host encodes whose name the offer mentions.
std::optional<encode::Codec> pick_codec(std::string_view offer_sdp, const std::vector<encode::Codec>& encodable);

}  // namespace session

namespace session::tiers {

struct TierViewer {
  std::string id;
  bool control = false;
  encode::Codec codec = encode::Codec::H264;
  std::uint32_t bitrate = 0;
  std::uint32_t fps = 0;
  quality::ResolutionClass cls = quality::ResolutionClass::Native;
};

struct Tier {
  std::vector<std::string> viewers;  // in placement order
  encode::Codec codec = encode::Codec::H264;
  friend bool operator==(const Tier&, const Tier&) = default;
};

struct TierPlan {
  std::vector<Tier> tiers;  // H.265 before H.264
  const Tier* tier_of(std::string_view viewer) const;
  const Tier* tier_for(encode::Codec codec) const;
};

// A join beyond the encoder budget.
struct BudgetRefusal {
  std::uint32_t in_use = 0;
  std::uint32_t budget = 1;
  // "encoder budget exhausted: {in_use} of {budget} encode sessions in use"
  std::string text() const;
};

TierPlan plan(const std::vector<TierViewer>& viewers, std::uint32_t budget);

// Key-frame request spacing, one policy per codec in the order first asked for.
class TierKeyframes {
 public:
  bool request(encode::Codec codec, common::clock::Instant now);
  // A key frame of the codec went out, taking `airtime` on the slowest link it went down:
  // its request is no longer outstanding.
  void delivered(encode::Codec codec, common::clock::Duration airtime);
  // Keeps only the codecs that still have a tier (in their order).
  void retain(const TierPlan& plan);
  std::uint64_t count() const;  // granted requests over all codecs
 private:
  IdrPolicy& of(encode::Codec codec);
  std::vector<std::pair<encode::Codec, IdrPolicy>> policies_;
};

}  // namespace session::tiers

namespace session {

// One encode per tier that can be encoded, in tier order.
std::vector<TierEncode> tier_encodes(const std::vector<tiers::Tier>& tiers, const std::vector<ViewerRate>& rates,
                                     const std::vector<encode::CodecCaps>& caps, std::uint32_t width,
                                     std::uint32_t height);

}  // namespace session

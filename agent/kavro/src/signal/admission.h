// Viewer admission: how many viewers at once, how soon after each other, and how many joins
// in a window; and the reasons a viewer is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/token.h"
#include "common/clock.h"
#include "common/result.h"

namespace kavro::signal::admission {

// The first fifteen are the token errors, in their order, so a token error converts by value.
enum class DenialReason : std::uint8_t {
  Malformed,
  UnknownKid,
  BadAlg,
  BadSignature,
  IssMismatch,
  AudMismatch,
  RoleNotPermitted,
  Expired,
  LifetimeTooLong,
  FpMissing,
  FpMismatch,
  SiteMismatch,
  MachineMismatch,
  SidMismatch,
  JtiReplayed,
  TooManyViewers,
  JoinTooSoon,
  JoinRateExceeded,
  UnknownViewer,
  OfferFingerprintMissing,
  ViewerMismatch,
};
inline constexpr std::size_t kDenialReasons = 21;
std::string_view to_string(DenialReason r);
inline DenialReason from_token_error(bundle::TokenError e) { return static_cast<DenialReason>(e); }

struct Denial {
  std::string viewer;
  DenialReason reason = DenialReason::Malformed;
  bool operator==(const Denial&) const = default;
  // "{viewer} {reason}".
  std::string text() const;
};

class Admission {
 public:
  explicit Admission(std::uint32_t max_viewers) : max_viewers_(max_viewers) {}

  // Checks, in this order, the viewer limit, the gap since the last admitted join and the
  // joins within the window; the first that fails decides. A denial changes nothing but
  // the pruning of joins that left the window.
  common::Status<Denial> admit(std::string_view viewer, common::clock::Instant now);
  // A viewer left: its place is free again, its join stays in the history.
  void release();

  std::uint32_t admitted() const { return admitted_; }
  std::size_t recent_joins() const { return joins_.size(); }

  static constexpr std::chrono::seconds kMinGap{2};
  static constexpr std::chrono::seconds kWindow{300};
  static constexpr std::uint32_t kMaxJoins = 10;

 private:
  std::deque<common::clock::Instant> joins_;
  std::optional<common::clock::Instant> last_join_;
  std::uint32_t max_viewers_;
  std::uint32_t admitted_ = 0;
};

}  // namespace kavro::signal::admission

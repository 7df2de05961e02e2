#include "signal/admission.h"

#include <array>

namespace kavro::signal::admission {

namespace {
constexpr std::array<std::string_view, kDenialReasons> kTexts = {
    "malformed",        "unknown_kid",       "bad_alg",        "bad_signature",    "iss_mismatch",
    "aud_mismatch",     "role_not_permitted", "expired",       "lifetime_too_long", "fp_missing",
    "fp_mismatch",      "site_mismatch",     "machine_mismatch", "sid_mismatch",   "jti_replayed",
    "too_many_viewers", "join_too_soon",     "join_rate_exceeded", "unknown_viewer", "offer_fingerprint_missing",
    "viewer_mismatch"};
}  // namespace

std::string_view to_string(DenialReason r) { return kTexts[static_cast<std::size_t>(r)]; }

std::string Denial::text() const { return viewer + " " + std::string(to_string(reason)); }

common::Status<Denial> Admission::admit(std::string_view viewer, common::clock::Instant now) {
  // An instant later than now counts as 0 s old.
  while (!joins_.empty() && now.since(joins_.front()) >= kWindow) joins_.pop_front();
  auto deny = [&](DenialReason r) { return common::err(Denial{std::string(viewer), r}); };
  if (admitted_ >= max_viewers_) return deny(DenialReason::TooManyViewers);
  if (last_join_ && now.since(*last_join_) < kMinGap) return deny(DenialReason::JoinTooSoon);
  if (joins_.size() >= kMaxJoins) return deny(DenialReason::JoinRateExceeded);
  ++admitted_;
  last_join_ = now;
  joins_.push_back(now);
  return common::ok;
}

void Admission::release() {
  if (admitted_ > 0) --admitted_;
}

}  // namespace kavro::signal::admission

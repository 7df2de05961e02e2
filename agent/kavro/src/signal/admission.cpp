#include "signal/admission.h"

#include <array>

namespace kavro::signal::admission {

namespace {
constexpr std::size_t kTokenErrors = static_cast<std::size_t>(bundle::TokenError::JtiReplayed) + 1;
static_assert(static_cast<std::size_t>(DenialReason::JtiReplayed) + 1 == kTokenErrors,
              "the token errors lead the denial reasons");
// The reasons that are not token errors; the token errors carry their own texts.
constexpr std::array<std::string_view, kDenialReasons - kTokenErrors> kAdmissionTexts = {
    "too_many_viewers", "join_too_soon", "join_rate_exceeded", "unknown_viewer", "offer_fingerprint_missing",
    "viewer_mismatch"};
}  // namespace

std::string_view to_string(DenialReason r) {
  auto i = static_cast<std::size_t>(r);
  if (i < kTokenErrors) return bundle::to_string(static_cast<bundle::TokenError>(i));
  return kAdmissionTexts[i - kTokenErrors];
}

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

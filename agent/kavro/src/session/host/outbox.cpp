#include "session/host/outbox.h"

#include <algorithm>

namespace session {

bool FeatureOutbox::send(Channel channel, std::string payload) {
  if (payload.size() > budget_) {
    ++refused_;
    return false;
  }
  budget_ -= payload.size();
  outbound_.emplace_back(channel, std::move(payload));
  return true;
}

bool FeatureOutbox::request(FeatureRequest r) {
  if (requests_.size() >= kMaxRequests) {
    ++refused_;
    return false;
  }
  requests_.push_back(std::move(r));
  return true;
}

void FeatureOutbox::refill(common::clock::Instant now) {
  const auto elapsed = static_cast<std::uint64_t>(now.since(refilled_).count());
  if (elapsed < 954) return;
  const unsigned __int128 add = static_cast<unsigned __int128>(elapsed) * 1'048'576 / 1'000'000'000;
  refilled_ = now;
  budget_ = std::min<std::uint64_t>(budget_ + static_cast<std::uint64_t>(std::min<unsigned __int128>(add, kBudgetCap)),
                                    kBudgetCap);
}

}  // namespace session

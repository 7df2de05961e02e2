#include "model/feature.h"

#include <algorithm>

namespace session {

bool Outbox::send(Channel channel, std::string payload) {
  if (payload.size() > budget) {
    ++refused;
    return false;
  }
  budget -= payload.size();
  outbound.push_back({std::move(payload), channel});
  return true;
}

bool Outbox::request(FeatureRequest r) {
  if (requests.size() >= kMaxRequests) {
    ++refused;
    return false;
  }
  requests.push_back(std::move(r));
  return true;
}

void Outbox::refill(common::clock::Instant now) {
  const std::int64_t elapsed = now.since(refilled).count();
  if (elapsed < 954) return;
  // A second earns far more than the cap: clamping first keeps the product in range.
  const auto ns = static_cast<std::uint64_t>(std::min<std::int64_t>(elapsed, 1'000'000'000));
  const std::uint64_t earned = std::min<std::uint64_t>(ns * 1'048'576 / 1'000'000'000, kBudgetCap);
  budget = std::min(budget + earned, kBudgetCap);
  refilled = now;
}

void Outbox::limit(std::uint64_t room) { budget = std::min(budget, room); }

}  // namespace session

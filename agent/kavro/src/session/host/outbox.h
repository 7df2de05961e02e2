// The features' one way out: channel records under a byte budget that refills at 1 MiB
// a second up to 32 KiB, and at most 8 requests to the session loop per pass.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "displays/session_feature.h"

namespace session {

class FeatureOutbox final : public Outbox {
 public:
  static constexpr std::uint64_t kBudgetCap = 32768;
  static constexpr std::size_t kMaxRequests = 8;

  explicit FeatureOutbox(common::clock::Instant now) : refilled_(now) {}

  bool send(Channel channel, std::string payload) override;
  bool request(FeatureRequest request) override;

  // 1 MiB a second since the last refill (nothing below 954 ns, which then carries over).
  void refill(common::clock::Instant now);
  // The slowest live peer's room caps what features may queue now.
  void limit(std::uint64_t room) { budget_ = std::min(budget_, room); }

  std::vector<std::pair<Channel, std::string>> take_outbound() { return std::exchange(outbound_, {}); }
  std::vector<FeatureRequest> take_requests() { return std::exchange(requests_, {}); }
  std::uint64_t budget() const { return budget_; }
  std::uint64_t refused() const { return refused_; }

 private:
  std::vector<std::pair<Channel, std::string>> outbound_;
  std::vector<FeatureRequest> requests_;
  common::clock::Instant refilled_;
  std::uint64_t budget_ = kBudgetCap;
  std::uint64_t refused_ = 0;
};

}  // namespace session

#include "transport/ice_policy.h"

namespace transport::ice_policy {
namespace {

constexpr Duration kRestartSpacing = std::chrono::seconds(5);
constexpr Duration kLinkDownRestart = std::chrono::seconds(2);
constexpr Duration kGiveUp = std::chrono::seconds(60);
constexpr Duration kPromotion = std::chrono::seconds(3);

// Whether `d` (never zero here) has passed since `since`; nothing has passed when now is earlier.
bool elapsed_at_least(Instant now, Instant since, Duration d) { return now.since(since) >= d; }

}  // namespace

std::string_view to_string(RestartReason r) {
  switch (r) {
    case RestartReason::RelayPromotion: return "RelayPromotion";
    case RestartReason::LinkDown: return "LinkDown";
    case RestartReason::InterfaceChanged: return "InterfaceChanged";
  }
  return "LinkDown";
}

bool IcePolicy::restarted_recently(Instant now) const {
  return last_restart_ && !elapsed_at_least(now, *last_restart_, kRestartSpacing);
}

std::optional<IceAction> IcePolicy::observe(Instant now, Observation what, bool relay) {
  switch (what) {
    case Observation::Up:
    case Observation::PathChanged:
      link_ = LinkTimer::Idle;
      down_since_.reset();
      if (promotion_ == PromotionTimer::Idle && relay) {
        promotion_ = PromotionTimer::Since;
        promotion_since_ = now;
      } else if (promotion_ == PromotionTimer::Since && !relay) {
        promotion_ = PromotionTimer::Idle;
      }
      return std::nullopt;
    case Observation::Down:
      if (link_ == LinkTimer::Idle) {
        link_ = LinkTimer::Since;
        link_since_ = now;
      }
      if (!down_since_) down_since_ = now;
      return std::nullopt;
    case Observation::InterfaceChanged:
      if (restarted_recently(now)) return std::nullopt;
      last_restart_ = now;
      link_ = LinkTimer::Restarted;
      return Restart{RestartReason::InterfaceChanged};
  }
  return std::nullopt;
}

std::optional<IceAction> IcePolicy::poll(Instant now) {
  if (down_since_ && elapsed_at_least(now, *down_since_, kGiveUp)) {
    down_since_.reset();
    return GiveUp{};
  }
  if (link_ == LinkTimer::Since && elapsed_at_least(now, link_since_, kLinkDownRestart) && !restarted_recently(now)) {
    last_restart_ = now;
    link_ = LinkTimer::Restarted;
    return Restart{RestartReason::LinkDown};
  }
  if (promotion_ == PromotionTimer::Since) {
    if (!elapsed_at_least(now, promotion_since_, kPromotion)) return std::nullopt;
    promotion_ = PromotionTimer::Done;
    if (restarted_recently(now)) return std::nullopt;
    last_restart_ = now;
    return Restart{RestartReason::RelayPromotion};
  }
  return std::nullopt;
}

std::optional<Duration> IcePolicy::down_for(Instant now) const {
  if (!down_since_) return std::nullopt;
  return now.since(*down_since_);
}

}  // namespace transport::ice_policy

#pragma once
// When to ask a viewer for an ICE restart (link down, interfaces changed, stuck on the
// relay) and when to give it up. No I/O and no clock of its own: the session feeds it
// observations and polls it with the current instant.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "common/clock.h"

namespace transport::ice_policy {

using common::clock::Duration;
using common::clock::Instant;

enum class RestartReason : std::uint8_t { RelayPromotion, LinkDown, InterfaceChanged };
std::string_view to_string(RestartReason r);

struct Restart {
  RestartReason reason;
  friend bool operator==(const Restart&, const Restart&) = default;
};
struct GiveUp {
  friend bool operator==(const GiveUp&, const GiveUp&) = default;
};
using IceAction = std::variant<Restart, GiveUp>;

enum class Observation : std::uint8_t { Up, PathChanged, Down, InterfaceChanged };

class IcePolicy {
 public:
  // `relay` matters with Up and PathChanged: whether the selected path runs via a relay.
  std::optional<IceAction> observe(Instant now, Observation what, bool relay);
  std::optional<IceAction> poll(Instant now);
  std::optional<Duration> down_for(Instant now) const;

 private:
  enum class LinkTimer : std::uint8_t { Idle, Since, Restarted };
  enum class PromotionTimer : std::uint8_t { Idle, Since, Done };

  // Whether a restart was asked less than the spacing ago (or lies ahead of now).
  bool restarted_recently(Instant now) const;

  std::optional<Instant> down_since_;
  LinkTimer link_ = LinkTimer::Idle;
  Instant link_since_{};
  std::optional<Instant> last_restart_;
  PromotionTimer promotion_ = PromotionTimer::Idle;
  Instant promotion_since_{};
};

}  // namespace transport::ice_policy

// Shared input: several controllers on one keyboard and pointer. Input is admitted only
// from viewers that hold control; each viewer's input state is kept apart so its held keys
// and buttons can be released on their own; refusals are reported sparingly; a
// controller's pointer becomes a presence record for the others.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "input/event.h"
#include "input/viewer_input.h"
#include "signal/messages/input.h"
#include "viewers/roster.h"

namespace viewers::input {

struct DenialState {
  std::uint64_t count = 0;
  common::clock::Instant since{};
};

struct Accepted {
  std::vector<::input::InputEvent> events;
  std::optional<std::string> refusal;  // reason of an "input_not_permitted" report
  std::optional<roster::Presence> presence;
};

class SharedInput {
 public:
  // The most a sender's pointer is relayed to the others: one position a frame at 60 frames
  // per second. A burst of moves would otherwise fill every watcher's cursor channel.
  static constexpr common::clock::Duration kPresenceInterval = std::chrono::nanoseconds(1'000'000'000 / 60);

  Accepted accept(const roster::Roster& roster, std::string_view viewer,
                  const kavro::signal::messages::channel::Input& record, common::clock::Instant now);
  std::vector<::input::InputEvent> release(std::string_view viewer);
  std::vector<::input::InputEvent> release_all();
  // Whether the viewer holds a key or a button down.
  bool holds(std::string_view viewer) const;
  // The viewers with input state, in id order.
  std::vector<std::string> viewers() const;
  // The latest position of each sender whose relay was held back, once its interval passed.
  std::vector<roster::Presence> due_presence(common::clock::Instant now);
  std::uint64_t refused() const { return refused_; }
  // Dropped by the budgets of released states and of those still held.
  std::uint64_t dropped() const;

 private:
  std::map<std::string, ::input::ViewerInput, std::less<>> inputs_;
  std::map<std::string, DenialState, std::less<>> denials_;
  struct Relay {
    common::clock::Instant last{};
    std::optional<roster::Presence> held;
  };
  std::map<std::string, Relay, std::less<>> relays_;
  std::uint64_t refused_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace viewers::input

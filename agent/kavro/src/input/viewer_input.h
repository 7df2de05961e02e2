// The input state of one viewer: its event budget, the conversion of its records into
// input events, the carried fractions of relative motion and wheel, and what it holds.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "input/event.h"
#include "signal/messages/input.h"

namespace input {

class ViewerInput {
 public:
  // Created when the viewer's first input record arrives, at `now`.
  explicit ViewerInput(common::clock::Instant now) : refilled_at_(now) {}

  // The events of one record taken from the channel at `now`; never fails.
  std::vector<InputEvent> accept(const kavro::signal::messages::channel::Input& record,
                                 common::clock::Instant now);
  // Releases of everything still held (buttons, keys, virtual keys), held state emptied.
  std::vector<InputEvent> release_all();

  uint64_t dropped() const { return dropped_; }
  // Whether a button, key or virtual key is held down.
  bool holds() const {
    return !held_keys_.empty() || !held_virtual_keys_.empty() || !held_buttons_.empty() || !held_sequences_.empty();
  }
  double tokens() const { return tokens_; }

  static constexpr double kBudget = 300.0;
  static constexpr double kRefillPerSecond = 1500.0;

 private:
  bool admit(common::clock::Instant now);
  // One axis of relative motion or wheel: value plus carry, rounded half away from zero.
  static int32_t carry_axis(double value, double& carry);
  void track(const std::vector<InputEvent>& events);

  std::set<std::pair<uint16_t, bool>> held_keys_;
  std::set<uint16_t> held_virtual_keys_;
  std::set<uint8_t> held_buttons_;
  std::set<std::string> held_sequences_;
  double wheel_carry_x_ = 0, wheel_carry_y_ = 0;
  double move_carry_x_ = 0, move_carry_y_ = 0;
  uint64_t dropped_ = 0;
  double tokens_ = kBudget;
  common::clock::Instant refilled_at_;
};

}  // namespace input

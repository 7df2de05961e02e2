#include "input/viewer_input.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "input/keymap.h"
#include "platform/numeric.h"

namespace input {

namespace ch = kavro::signal::messages::channel;

namespace {

bool budgeted(const ch::Input& record) {
  if (const auto* k = std::get_if<ch::K>(&record.body)) return k->down;
  if (const auto* b = std::get_if<ch::B>(&record.body)) return b->down;
  return true;
}

// A coordinate as a 32-bit float; non-finite ones count as 0, huge ones stop at the
// float range instead of overflowing the conversion.
float to_float(double v) {
  if (!std::isfinite(v)) return 0.0f;
  constexpr double kMax = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(v, -kMax, kMax));
}

double wheel_divisor(ch::WheelMode mode) {
  switch (mode) {
    case ch::WheelMode::Pixel: return 100.0;
    case ch::WheelMode::Line: return 3.0;
    case ch::WheelMode::Page: return 8.0;
  }
  return 100.0;
}

}  // namespace

bool ViewerInput::admit(common::clock::Instant now) {
  const double elapsed = std::chrono::duration<double>(now.since(refilled_at_)).count();
  tokens_ = std::min(tokens_ + elapsed * kRefillPerSecond, kBudget);
  refilled_at_ = now;
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  ++dropped_;
  return false;
}

int32_t ViewerInput::carry_axis(double value, double& carry) {
  if (!std::isfinite(value)) return 0;
  const double v = value + carry;
  const double r = std::round(v);
  carry = v - r;
  return platform::clamp_to<int32_t>(r);
}

std::vector<InputEvent> ViewerInput::accept(const ch::Input& record, common::clock::Instant now) {
  if (budgeted(record) && !admit(now)) return {};
  std::vector<InputEvent> out;
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ch::M>) {
          out.push_back(Move{to_float(r.x), to_float(r.y)});
        } else if constexpr (std::is_same_v<R, ch::Mr>) {
          const int32_t dx = carry_axis(r.dx, move_carry_x_);
          const int32_t dy = carry_axis(r.dy, move_carry_y_);
          if (dx != 0 || dy != 0) out.push_back(MoveRel{dx, dy});
        } else if constexpr (std::is_same_v<R, ch::B>) {
          out.push_back(Button{r.button, r.down});
        } else if constexpr (std::is_same_v<R, ch::W>) {
          const double div = wheel_divisor(r.mode);
          const int32_t dx = carry_axis(r.dx / div * 120.0, wheel_carry_x_);
          const int32_t dy = carry_axis(r.dy / div * -120.0, wheel_carry_y_);
          if (dx != 0 || dy != 0) out.push_back(Wheel{dx, dy});
        } else {
          const Keymap& map = keymap();
          if (const SequenceEntry* seq = map.sequence_of(r.code); seq && !seq->virtual_key) {
            // A two-edge key injects both halves on its press; its release is spent.
            if (r.down) {
              held_sequences_.insert(r.code);
            } else if (held_sequences_.erase(r.code) > 0) {
              return;
            }
          }
          out = map.press(r.code, r.down);
        }
      },
      record.body);
  track(out);
  return out;
}

void ViewerInput::track(const std::vector<InputEvent>& events) {
  for (const auto& e : events) {
    if (const auto* k = std::get_if<Key>(&e)) {
      if (k->down) held_keys_.insert({k->scancode, k->extended});
      else held_keys_.erase({k->scancode, k->extended});
    } else if (const auto* v = std::get_if<VirtualKey>(&e)) {
      if (v->down) held_virtual_keys_.insert(v->virtual_key);
      else held_virtual_keys_.erase(v->virtual_key);
    } else if (const auto* b = std::get_if<Button>(&e)) {
      if (b->down) held_buttons_.insert(b->button);
      else held_buttons_.erase(b->button);
    }
  }
}

std::vector<InputEvent> ViewerInput::release_all() {
  std::vector<InputEvent> out;
  for (uint8_t b : held_buttons_) out.push_back(Button{b, false});
  for (const auto& [code, ext] : held_keys_) out.push_back(Key{code, ext, false});
  for (uint16_t v : held_virtual_keys_) out.push_back(VirtualKey{v, false});
  held_buttons_.clear();
  held_keys_.clear();
  held_virtual_keys_.clear();
  held_sequences_.clear();
  return out;
}

}  // namespace input

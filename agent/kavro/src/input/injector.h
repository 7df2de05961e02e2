// The injector of the input thread: maps picture positions to desktop points, counts
// clicks for double clicks, turns wheel units into lines, tracks held buttons (for
// drags) and modifiers (for event flags) and translates scan codes into Mac key codes,
// then posts each event through the platform's event poster.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "input/event.h"
#include "input/keymap.h"
#include "platform/event_post.h"
#include "platform/roles.h"

namespace input::mac::cg {

class CgInjector final : public Injector {
 public:
  // Never fails; without the right to post events nothing is posted.
  explicit CgInjector(PointerSpace space, const common::clock::Clock& clock = common::clock::system());
  ~CgInjector() override;
  CgInjector(const CgInjector&) = delete;
  CgInjector& operator=(const CgInjector&) = delete;

  // Re-reads the display bounds for the current space; whether a display was found.
  bool refresh_bounds();
  void set_space(PointerSpace space) { space_ = space; }

  common::Status<std::string> inject(const InputEvent& event) override;
  common::Status<std::string> inject_all(const std::vector<InputEvent>& events) override;
  common::Status<std::string> move_to(double x, double y, std::optional<platform::MouseDelta> delta);

  uint64_t denied() const { return denied_; }
  const std::optional<platform::PointBounds>& bounds() const { return bounds_; }

 private:
  struct Click {
    double x = 0, y = 0;
    uint64_t count = 0;
    std::optional<common::clock::Instant> at;
  };

  common::Status<std::string> button(const Button& b);
  common::Status<std::string> wheel(const Wheel& w);
  common::Status<std::string> key(const Key& k);
  uint64_t flags() const;

  const common::clock::Clock& clock_;
  bool allowed_ = false;
  uint64_t denied_ = 0;
  PointerSpace space_;
  std::optional<platform::PointBounds> bounds_;
  std::unique_ptr<platform::EventPoster> poster_;
  const KeyTable& table_;
  double location_x_ = 0, location_y_ = 0;
  std::array<Click, 5> clicks_{};
  uint8_t buttons_ = 0;
  uint8_t modifiers_ = 0;
  double line_carry_h_ = 0, line_carry_v_ = 0;
};

}  // namespace input::mac::cg

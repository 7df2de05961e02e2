// The event vocabulary of viewer input, the merging of adjacent moves, the mapping of
// normalised picture coordinates to desktop pixels, and the injector interface.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "model/display_geometry.h"
#include "common/result.h"

namespace input {

// Absolute position in normalised picture coordinates (0 left/top, 1 right/bottom).
struct Move {
  float x = 0, y = 0;
  bool operator==(const Move&) const = default;
};
// Relative motion in whole display points.
struct MoveRel {
  int32_t dx = 0, dy = 0;
  bool operator==(const MoveRel&) const = default;
};
// Viewer numbering: 0 main, 1 middle, 2 secondary, 3 back, 4 forward.
struct Button {
  uint8_t button = 0;
  bool down = false;
  bool operator==(const Button&) const = default;
};
// Units of 1/120 notch; dx positive scrolls right, dy positive scrolls up.
struct Wheel {
  int32_t dx = 0, dy = 0;
  bool operator==(const Wheel&) const = default;
};
// A PS/2 set-1 scan code (low byte) and the 0xE0 prefix flag.
struct Key {
  uint16_t scancode = 0;
  bool extended = false;
  bool down = false;
  bool operator==(const Key&) const = default;
};
struct VirtualKey {
  uint16_t virtual_key = 0;
  bool down = false;
  bool operator==(const VirtualKey&) const = default;
};

using InputEvent = std::variant<Move, MoveRel, Button, Wheel, Key, VirtualKey>;

// Merges a MoveRel into a directly preceding MoveRel (saturating sums) and lets a Move
// replace a directly preceding Move; everything else is kept in order.
std::vector<InputEvent> coalesce(const std::vector<InputEvent>& events);

struct Pixel {
  int32_t x = 0, y = 0;
  bool operator==(const Pixel&) const = default;
};

// The captured display's pixel rectangle (right > left, bottom > top) and rotation.
struct PointerSpace {
  capture::Rect rect;
  capture::Rotation rotation = capture::Rotation::Identity;

  // A pixel inside `rect`; coordinates outside 0..1 are clamped, non-finite ones count as 0.
  Pixel to_desktop(float x, float y) const;
};

class Injector {
 public:
  virtual ~Injector() = default;
  virtual common::Status<std::string> inject(const InputEvent& event) = 0;
  // Merges the batch first; the first error ends it.
  virtual common::Status<std::string> inject_all(const std::vector<InputEvent>& events) = 0;
};

}  // namespace input

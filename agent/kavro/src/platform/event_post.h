// The event-posting role: pointer, wheel and key events made and posted one at a time,
// as if they came from the machine's own devices. Events carry the macOS vocabulary
// (event types, mouse button numbers, virtual key codes, modifier flags); a backend
// turns them into its own devices' events.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Modifier flag bits of an event.
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagAlternate = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;
inline constexpr uint64_t kModifierFlags = kFlagShift | kFlagControl | kFlagAlternate | kFlagCommand;

enum class MouseEventType : uint32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
};

struct MouseDelta {
  int64_t dx = 0, dy = 0;
  bool operator==(const MouseDelta&) const = default;
};

struct MouseEvent {
  MouseEventType type = MouseEventType::MouseMoved;
  double x = 0, y = 0;     // global desktop points
  uint32_t button = 0;     // 0 left, 1 right, 2 centre, 3.. others
  int64_t click_state = 0; // presses: 1 single, 2 double...; 0 for moves
  std::optional<MouseDelta> delta;
  uint64_t flags = 0;
  bool operator==(const MouseEvent&) const = default;
};

// A wheel event in lines: vertical positive scrolls up, horizontal positive scrolls left.
struct ScrollEvent {
  int32_t vertical = 0, horizontal = 0;
  double x = 0, y = 0;
  uint64_t flags = 0;
  bool operator==(const ScrollEvent&) const = default;
};

struct KeyEvent {
  uint16_t keycode = 0;  // macOS virtual key code
  bool down = false;
  uint64_t flags = 0;
  bool operator==(const KeyEvent&) const = default;
};

// One poster per user thread. Each post returns false when no event could be made.
class EventPoster {
 public:
  virtual ~EventPoster() = default;
  virtual bool post_mouse(const MouseEvent& e) = 0;
  virtual bool post_scroll(const ScrollEvent& e) = 0;
  virtual bool post_key(const KeyEvent& e) = 0;
};

}  // namespace platform

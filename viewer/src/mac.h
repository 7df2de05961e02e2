// Fullscreen key capture: while a session window is in fullscreen and has the keyboard, the
// platform's Command shortcuts Q, W, H and M (Super here) go to its page instead of to the
// application. A window whose page is a session page is captured when it enters fullscreen
// and released when it leaves fullscreen or closes; while any window is captured the
// application's presentation options are the capture options, and the options from before
// the first capture come back with the last release. Main thread only: no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mac {

// Hide the dock, hide the menu bar by itself, no switching to other applications, no
// hiding of this one.
inline constexpr std::uint64_t kCaptureOptions = 0x2 | 0x4 | 0x20 | 0x100;
// Modifier flags of a key event.
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kOption = 0x80000;

// The application's presentation options.
class Presentation {
 public:
  virtual ~Presentation() = default;
  virtual std::uint64_t options() = 0;
  // The platform's description of a refusal; none when the options are in force.
  virtual std::optional<std::string> set(std::uint64_t options) = 0;
};

// A window that begins to enter fullscreen, as capture sees it.
struct Target {
  const void* window = nullptr;  // identity
  std::shared_ptr<void> keep;    // holds the window and its web view while captured
  // The address its web view shows; none without a web view or an address.
  std::optional<std::string> address;
  // Runs a script in its web view, not waiting for the result.
  std::function<void(const std::string& script)> evaluate;
};

struct KeyEvent {
  std::string characters;  // what the key types, modifiers other than Shift left out
  std::uint16_t key_code = 0;
  std::uint64_t modifier_flags = 0;
  bool repeat = false;
  // The key's Latin letter where it types another script's (the desktop's keyboard groups);
  // the capture decides by the characters alone.
  std::string latin;
};

class Capture {
 public:
  explicit Capture(Presentation& presentation) : presentation_(presentation) {}

  // The window begins to enter fullscreen.
  void capture(Target target);
  // The window has left fullscreen or is closing.
  void release(const void* window);
  // A key-down event while `key_window` has the keyboard; true: the event is swallowed
  // (the page was told through its native key call when it is no auto-repeat).
  bool key_down(const void* key_window, const KeyEvent& event);

  std::size_t captured() const { return entries_.size(); }
  bool captures(const void* window) const;

 private:
  bool set_options(std::uint64_t options);

  Presentation& presentation_;
  std::vector<Target> entries_;  // in the order of capture, one per window
  std::uint64_t saved_ = 0;
};

// The full Unicode lower case of a key's characters.
std::string full_lower(const std::string& text);

// The warning for a platform without a key monitor: captures go on, nothing is swallowed.
void no_key_monitor();

}  // namespace mac

namespace keys_macos {

// The DOM `code` name of a physical key, by the platform's key code (X key codes, on the
// keyboard of the US layout); none for keys outside the table.
std::optional<std::string_view> name(std::uint16_t key_code);

// The page's native key call for a key name.
std::string native_key_call(std::string_view name);

}  // namespace keys_macos

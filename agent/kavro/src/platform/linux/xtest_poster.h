// Event posting through XTEST on a connection of the poster's own. Mac virtual key
// codes become X key codes through one table (Linux input codes + 8, as the evdev key
// map of X servers numbers them); wheel lines become notches of the X wheel buttons.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/event_post.h"

namespace platform::x11 {

// The X key code for a macOS virtual key code; nothing for codes without a key here.
std::optional<uint8_t> x_keycode(uint16_t mac_keycode);

// Lines per notch of the X wheel buttons (one notch scrolls three lines).
inline constexpr double kLinesPerNotch = 3.0;

// Posts fail while the display cannot be opened; the poster reconnects on its own.
std::unique_ptr<EventPoster> make_xtest_poster();

}  // namespace platform::x11

// RandR monitors and the XFixes cursor image, read on a caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/roles.h"

namespace platform::x11 {

// A monitor's geometry is the desktop's, already turned by any CRTC rotation, and the
// capture reads the root window as the desktop shows it: a rotated monitor needs no turning
// of extents or pointer positions, so outputs keep the identity rotation.
struct Monitor {
  uint32_t id = 0;  // the monitor's name atom: stable while the monitor exists
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool primary = false;
  bool builtin = false;    // details only: a laptop panel output (eDP, LVDS, DSI)
  double refresh_hz = 0;   // details only: the refresh of its CRTC's mode, 0 when unknown
};

// The monitors in the server's order; without RandR monitors, the whole screen as one.
std::vector<Monitor> read_monitors(Display* dpy, bool details);

// The main display among `list`: the one the server marks primary, else the one at the
// desktop's origin, else the first; nothing for an empty list. Exactly one display is
// main, so viewers always see one primary entry.
std::optional<uint32_t> main_monitor(const std::vector<Monitor>& list);

// The current cursor image (XFixes), or nothing.
std::optional<SystemCursor> read_cursor(Display* dpy);

}  // namespace platform::x11

// The X11 backend: XRandR monitors, XQueryPointer and the XFixes cursor image, screen
// saver suspension for the power assertions, and XShm + XDamage capture streams.
// Displays are RandR monitors, named by their name atom; one point is one pixel.
#pragma once

#include <memory>

#include "platform/roles.h"

namespace platform::x11 {

std::shared_ptr<Backend> make_backend();

// Status codes of the power role on X11.
inline constexpr uint32_t kPowerNoDisplay = 0xe00002bc;  // the X display cannot be opened
inline constexpr uint32_t kPowerUnsupported = 0xe00002c7;  // no screen saver extension
// Capture error code when the X display cannot be opened.
inline constexpr int64_t kCaptureNoDisplay = -1;

}  // namespace platform::x11

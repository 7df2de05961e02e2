// The tray icon's first position: saved once, at the right end, unless one is saved. The Mac
// keeps it in the system's defaults for the application; elsewhere it lives in the program's
// own settings, the layout memory (none: nothing to remember it in).
#pragma once

#include <string_view>

#include "window_state/window_state.h"

namespace tray {

void seed_position(std::string_view identifier, window_state::LayoutState* settings);

}  // namespace tray

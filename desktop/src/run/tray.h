// The menu-bar icon of vellmar-desktop: its menu, the menu's actions and the monitor.
#pragma once

#include "common/result.h"
#include "run/run.h"

namespace run {

// Builds icon and menu from a first reading (at most 500 ms) and starts the monitor.
common::Status<std::string> tray_init(Desktop& d);

}  // namespace run

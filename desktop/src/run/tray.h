// The menu-bar icon of vellmar-desktop: its menu, the menu's actions and the monitor.
#pragma once

#include "common/result.h"
#include "run/run.h"

#include <string_view>

namespace run {

// A menu action's failure that no notification could show, for the window to show: payload
// {"title": ..., "description": ...}.
inline constexpr std::string_view kTrayFailureEvent = "vellmar://tray-failure";

// Builds icon and menu from a first reading (at most 500 ms) and starts the monitor.
common::Status<std::string> tray_init(Desktop& d);

// The page is asked before an exit that would lose what the person wrote and the program
// keeps for the page (the window is shown for it): payload null. The page's answer is an
// exit that is `confirmed`.
inline constexpr std::string_view kExitAskedEvent = "vellmar://exit-asked";

// The menu's "exit", chosen from elsewhere (the page's menu where no notification area shows
// the icon): the same steps on an action thread of its own; `confirmed` when the person was
// asked already.
void exit_as_from_menu(Desktop& d, const std::string& from, bool confirmed = false);

}  // namespace run

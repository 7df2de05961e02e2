// The menu-bar icon's first position: saved once, at the right end, unless one is saved.
#pragma once

#include <string_view>

namespace tray {

void seed_position(std::string_view identifier);

}  // namespace tray

// The machine's name as the menu and the page show it.
#pragma once

#include <string>
#include <string_view>

namespace tray {

// On macOS "scutil --get LocalHostName" first; then gethostname, $HOSTNAME, /etc/hostname,
// "unknown".
std::string hostname();
// The name without a trailing ".local" (any letter case) when something precedes it.
std::string identity_name(std::string_view text);

}  // namespace tray

// Starting at login, hidden in the notification area: on Linux an XDG autostart entry of
// this user's that runs this executable with "--tray"; on macOS a per-user launchd item, or,
// when the installer placed the item system-wide, this user's override of it through
// launchctl.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace startup_link {

// Tests point the system-wide folder elsewhere.
void override_system_dir_for_tests(std::filesystem::path dir);

bool is_enabled();
common::Result<std::filesystem::path, std::string> enable();
common::Status<std::string> disable();
common::Result<std::filesystem::path, std::string> link_path();
common::Status<std::string> set_installer_item(bool enabled);
common::Result<std::string, std::string> run(std::string_view a, std::string_view b);

// The per-user property list for this executable (values XML-escaped).
std::string plist(std::string_view label, std::string_view program);
// The autostart entry for this executable, and whether an entry's text leaves it switched on
// (neither Hidden=true nor the desktop's own switch set to false).
std::string desktop_entry(std::string_view program);
bool entry_enabled(std::string_view text);

// Whether launchctl's "print-disabled" listing switches the label off.
bool disabled_in(std::string_view listing, std::string_view label);

}  // namespace startup_link

// The system tools this application starts, in one table of roles, each resolved to the
// program that carries out the step on the platform this program was built for, by absolute
// path where the system has one. Tests point a role at a fake with override_for_tests (never
// by search-path order) and can take the other platform's backend with override_platform_for_tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/platform.h"
#include "common/result.h"

namespace sys::tools {

using Platform = common::Platform;

// The platform this program was built for (or the one a test chose).
Platform platform();
// "linux" or "macos": what the page is told.
std::string_view platform_name(Platform p);
void override_platform_for_tests(Platform p);

enum class Tool {
  Launchctl,      // macOS service manager
  Systemctl,      // Linux service manager
  Open,           // opens a link, file or folder with the desktop's handler
  Ps,
  Screencapture,
  Scutil,
  Defaults,
};

// The program to start for the tool, by absolute path.
std::string program(Tool tool);
// The program's own name (its last path component), for texts.
std::string program_name(Tool tool);
void override_for_tests(Tool tool, std::string program);

}  // namespace sys::tools

namespace sys {

// The running executable's path, or the errno when it cannot be learnt.
common::Result<std::filesystem::path, int> self_exe();
// Tests stand in for the application's executable (its directory holds the sidecar).
void override_self_exe_for_tests(std::filesystem::path path);

}  // namespace sys

// The system tools this application starts, in one table. Tests put fakes first on the
// search path, or point an absolute tool at a fake with override_for_tests.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace sys::tools {

enum class Tool { Launchctl, Open, Ps, Screencapture, Scutil, Defaults };

// The program to start for the tool: a bare name is looked up on the search path.
std::string program(Tool tool);
void override_for_tests(Tool tool, std::string program);

}  // namespace sys::tools

namespace sys {

// The running executable's path, or the errno when it cannot be learnt.
common::Result<std::filesystem::path, int> self_exe();
// Tests stand in for the application's executable (its directory holds the sidecar).
void override_self_exe_for_tests(std::filesystem::path path);

}  // namespace sys

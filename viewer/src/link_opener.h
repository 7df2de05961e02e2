// Starts the desktop's opener for web links (/usr/bin/xdg-open, by its path, never a name
// looked up on the search path) with one link, its standard streams on the null device; it is
// neither waited for nor watched. The operating system's error text when it could not be
// started. Tests name a stand-in with VELLMAR_VIEWER_TEST_OPENER (an absolute path).
#pragma once

#include <optional>
#include <string>

namespace viewer {

// The program the link goes to.
std::string link_opener_program();
std::optional<std::string> start_link_opener(const std::string& link);

}  // namespace viewer

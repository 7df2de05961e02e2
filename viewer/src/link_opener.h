// Starts the system program "open" (found through the search path) with one link, its
// standard streams on the null device; it is neither waited for nor watched. The
// operating system's error text when it could not be started.
#pragma once

#include <optional>
#include <string>

namespace viewer {

std::optional<std::string> start_link_opener(const std::string& link);

}  // namespace viewer

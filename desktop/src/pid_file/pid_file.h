// Marker files under the data root that hold this process's id ("tmp/tray.pid",
// "tmp/gui.pid"), read by the management service.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace pid_file {

// Writes the marker whole (temporary file and rename); the marker's path, or the errno.
common::Result<std::filesystem::path, int> write(const std::filesystem::path& root, std::string_view name);

// Removes the marker only when it holds this process's id; every problem is logged.
void remove(const std::filesystem::path& root, std::string_view name);

}  // namespace pid_file

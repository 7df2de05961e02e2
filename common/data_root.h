// The data root that the streamer, the desktop application and the viewer share with the
// management service. Its default lives here alone, so the three programs always meet in
// the same folder.
#pragma once

#include <filesystem>

#include "common/platform.h"

namespace common::data_root {

inline constexpr const char* kVariable = "VELLMAR_DATA_ROOT";

// Where the management service keeps its state on the platform: "/Library/Application
// Support/Vellmar" on macOS, "/var/lib/vellmar" on Linux.
std::filesystem::path system_default(Platform platform);

// VELLMAR_DATA_ROOT when set and not empty (taken as it is), else the platform's default.
// No other variable is read.
std::filesystem::path resolve(Platform platform = kBuiltFor);

}  // namespace common::data_root

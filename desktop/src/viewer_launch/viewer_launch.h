// Opening the remote-viewing home page in the viewer application, which is installed
// beside this application's executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace viewer_launch {

// The service's two web hosts: exactly the two the viewer accepts (any other address it
// refuses and shows its picker instead).
inline constexpr std::string_view kProductionHost = "kavro.vellmar.app";
inline constexpr std::string_view kDevelopmentHost = "kavro.dev.vellmar.app";
inline constexpr std::string_view kViewerName = "vellmar-kavro-viewer";

std::optional<std::filesystem::path> viewer_exe_path();
inline bool viewer_installed() { return viewer_exe_path().has_value(); }

// The host of an absolute http(s) URL (no user part, no port), none when it has none.
std::optional<std::string> url_host(std::string_view url);
// The host for the configuration document (a failed read counts as none).
std::string_view choose_host(const std::optional<common::json::Value>& config);

common::Status<std::string> open_picker();

}  // namespace viewer_launch

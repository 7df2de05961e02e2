// Handing links, files and folders to the desktop's opener (the tools table's Open role),
// and the system settings panes the permission banners point at.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace shell_open {

// The link trimmed, when it is an http(s) link without control characters.
common::Result<std::string, std::string> web_link(std::string_view text);
// Hands the one argument to the opener; an opener that is missing or fails at once is the error.
common::Status<std::string> launch(std::string_view target);
// A path from the page, confined to the data root, that must exist.
common::Status<std::string> open_in_tree(std::string_view path);

enum class Pane { Pasteboard, Accessibility, ScreenCapture };
// Opens the privacy list of the system's settings; where this desktop has no such pane, the
// failure says what the person can do instead.
common::Status<std::string> open_settings(Pane pane);

// How long a started helper is watched for an immediate failure before it counts as started.
inline constexpr std::chrono::milliseconds kSettleTime{2000};
// Waits up to `within` for the child: its wait status when it ended by then; none when it
// still runs, and then a detached thread reaps it once it ends.
std::optional<int> exit_within(pid_t pid, std::chrono::milliseconds within, const char* reaper_name);

// Starts a detached thread that reaps the child once it ends; false when it cannot start.
bool reap_later(int pid, const char* thread_name);

}  // namespace shell_open

// Handing links and files to the system opener ("open", through the tools table).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace shell_open {

// The link trimmed, when it is an http(s) link without control characters.
common::Result<std::string, std::string> web_link(std::string_view text);
// Starts "open" with the one argument and does not wait for it.
common::Status<std::string> launch(std::string_view target);
// A path from the page, confined to the data root, that must exist.
common::Status<std::string> open_in_tree(std::string_view path);

// Starts a detached thread that reaps the child once it ends; false when it cannot start.
bool reap_later(int pid, const char* thread_name);

}  // namespace shell_open

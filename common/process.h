// Process facts captured at start-up.
#pragma once

#include <sys/types.h>

#include <optional>

namespace common::process {

// Captures the parent process id; only the first call captures, every call returns the
// captured id. Called first thing in main, so a parent that exits during start-up is
// still noticed later.
pid_t capture_parent();
// The captured parent id, none before capture_parent ran.
std::optional<pid_t> parent();

}  // namespace common::process

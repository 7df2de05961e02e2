// The application handle as the viewer's logic sees it: usable from any thread, copied
// into every worker. The shell-backed one posts window work to the event loop; tests use
// an in-memory one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "windows/routing.h"

namespace viewer {

// Keeps the application running while held; the last release lets it end once it has no
// window.
using Hold = std::shared_ptr<void>;

class Host {
 public:
  virtual ~Host() = default;
  // Window operations for the calling thread.
  virtual windows::Ops& ops() = 0;
  virtual windows::Cascade& cascade() = 0;
  // The per-user application data directory, or the shell's error.
  virtual common::Result<std::filesystem::path, std::string> data_dir() = 0;
  // The deep-link facility's current link list: none until the system first asked the
  // application to open links.
  virtual std::optional<std::vector<std::string>> current_links() = 0;
  // Starts "open" with one argument, standard streams on the null device; the system's
  // error text when it could not be started.
  virtual std::optional<std::string> start_link_opener(const std::string& link) = 0;
  // Held by every worker that may make a window, so that the application does not end
  // for want of a window while one is on its way.
  virtual Hold hold() = 0;
};

}  // namespace viewer

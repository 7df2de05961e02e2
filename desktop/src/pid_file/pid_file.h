// Marker files under the data root that hold this process's id ("tmp/tray.pid",
// "tmp/gui.pid"), read by the management service.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sys/fs.h"

namespace pid_file {

// Writes the marker whole (temporary file and rename); the marker's path, or the errno.
common::Result<std::filesystem::path, int> write(const std::filesystem::path& root, std::string_view name);

// Removes the marker only when it holds this process's id; every problem is logged.
void remove(const std::filesystem::path& root, std::string_view name);

// The markers this process wrote, each with the folder it was written in, held open: the
// root's path may name another folder by the time a marker goes (turned into a link and
// back, made again), and a marker is removed from the folder that holds it, not from
// whatever the path names then. A marker written in another folder than before is removed
// from the one before, so it stands in one folder at most, the one the root named last.
class Markers {
 public:
  // As write; the marker's folder is kept.
  common::Result<std::filesystem::path, int> write(const std::filesystem::path& root, std::string_view name);
  // As remove, in the folder the marker was last written in (nothing when none was).
  void remove(std::string_view name);

 private:
  std::mutex mu_;
  std::map<std::string, sys::Place, std::less<>> written_;  // under mu_
};

}  // namespace pid_file

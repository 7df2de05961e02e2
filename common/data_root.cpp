#include "common/data_root.h"

#include <cstdlib>

namespace common::data_root {

std::filesystem::path system_default(Platform platform) {
  switch (platform) {
    case Platform::Macos:
      return "/Library/Application Support/Vellmar";
    case Platform::Linux:
      break;
  }
  // The place a Linux system service keeps its state.
  return "/var/lib/vellmar";
}

std::filesystem::path resolve(Platform platform) {
  const char* v = std::getenv(kVariable);
  if (v && *v) return std::filesystem::path(v);
  return system_default(platform);
}

}  // namespace common::data_root

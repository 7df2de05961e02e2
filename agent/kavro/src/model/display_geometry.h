// What the capture, the display list and the pointer share about a display: its
// placement in desktop pixels and its name. It belongs to the session's vocabulary (the
// features frame names outputs by it), so every module from the platform up can use it;
// the names keep the capture's namespace, where they are known.
#pragma once

#include <cstdint>
#include <string>

namespace capture {

// Right and bottom are exclusive.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int64_t width() const { return int64_t{right} - left; }
  int64_t height() const { return int64_t{bottom} - top; }
  bool operator==(const Rect&) const = default;

  std::string debug() const {
    return "Rect { left: " + std::to_string(left) + ", top: " + std::to_string(top) +
           ", right: " + std::to_string(right) + ", bottom: " + std::to_string(bottom) + " }";
  }
};

enum class Rotation { Identity, Rotate90, Rotate180, Rotate270 };

inline const char* debug_name(Rotation r) {
  switch (r) {
    case Rotation::Identity: return "Identity";
    case Rotation::Rotate90: return "Rotate90";
    case Rotation::Rotate180: return "Rotate180";
    case Rotation::Rotate270: return "Rotate270";
  }
  return "Identity";
}

struct OutputInfo {
  std::string name;  // "display-<id>"
  Rect rect;
  Rotation rotation = Rotation::Identity;
  bool operator==(const OutputInfo&) const = default;
};

}  // namespace capture

// The display list as offered to viewers: one entry per active display with its label,
// density and refresh rate, and the bounding rectangle of them all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/display_geometry.h"
#include "platform/display_outputs.h"

namespace displays::enumerate {

struct DisplayEntry {
  capture::OutputInfo output;
  std::string id;
  std::string label;  // "built-in display" or "external display"
  uint32_t dpi = 96;
  uint32_t refresh_hz = 60;
  bool primary = false;
  bool operator==(const DisplayEntry&) const = default;
};

}  // namespace displays::enumerate

namespace displays::mac {

std::vector<enumerate::DisplayEntry> entries();

}  // namespace displays::mac

namespace displays::policy {

// The bounding rectangle of the entries' outputs; nothing for no entries.
std::optional<capture::Rect> virtual_canvas(const std::vector<enumerate::DisplayEntry>& entries);

}  // namespace displays::policy

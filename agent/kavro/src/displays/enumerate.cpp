#include "displays/enumerate.h"

#include <algorithm>

#include "platform/numeric.h"
#include "platform/roles.h"

namespace displays::mac {

std::vector<enumerate::DisplayEntry> entries() {
  auto& server = platform::backend().displays();
  std::vector<enumerate::DisplayEntry> list;
  for (uint32_t id : platform::macos::display_ids()) {
    enumerate::DisplayEntry e;
    e.output = output(id);
    e.id = e.output.name;
    e.label = server.is_builtin(id) ? "built-in display" : "external display";
    e.dpi = 96;
    if (auto found = platform::macos::display_for_pixel_rect(e.output.rect)) {
      if (auto m = platform::macos::mode_sizes(*found)) {
        e.dpi = platform::round_to<uint32_t>(m->pixel_width / m->width * 96);
      }
    }
    e.refresh_hz = 60;
    if (auto mode = server.mode(id)) {
      const uint32_t hz = platform::round_to<uint32_t>(mode->refresh_hz);
      if (hz >= 1) e.refresh_hz = hz;
    }
    e.primary = server.is_main(id);
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace displays::mac

namespace displays::policy {

std::optional<capture::Rect> virtual_canvas(const std::vector<enumerate::DisplayEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  capture::Rect r = entries.front().output.rect;
  for (const auto& e : entries) {
    r.left = std::min(r.left, e.output.rect.left);
    r.top = std::min(r.top, e.output.rect.top);
    r.right = std::max(r.right, e.output.rect.right);
    r.bottom = std::max(r.bottom, e.output.rect.bottom);
  }
  return r;
}

}  // namespace displays::policy

#include "input/event.h"

#include <algorithm>
#include <cmath>

#include "platform/numeric.h"

namespace input {

std::vector<InputEvent> coalesce(const std::vector<InputEvent>& events) {
  std::vector<InputEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    if (!out.empty()) {
      if (const auto* rel = std::get_if<MoveRel>(&e)) {
        if (auto* last = std::get_if<MoveRel>(&out.back())) {
          last->dx = platform::clamp_to<int32_t>(double(last->dx) + rel->dx);
          last->dy = platform::clamp_to<int32_t>(double(last->dy) + rel->dy);
          continue;
        }
      } else if (const auto* mv = std::get_if<Move>(&e)) {
        if (auto* last = std::get_if<Move>(&out.back())) {
          *last = *mv;
          continue;
        }
      }
    }
    out.push_back(e);
  }
  return out;
}

Pixel PointerSpace::to_desktop(float x, float y) const {
  auto unit = [](float v) { return std::isfinite(v) ? std::clamp(double(v), 0.0, 1.0) : 0.0; };
  const double X = unit(x), Y = unit(y);
  double u = X, v = Y;
  switch (rotation) {
    case capture::Rotation::Identity: break;
    case capture::Rotation::Rotate90: u = 1 - Y; v = X; break;
    case capture::Rotation::Rotate180: u = 1 - X; v = 1 - Y; break;
    case capture::Rotation::Rotate270: u = Y; v = 1 - X; break;
  }
  const int64_t w = rect.width(), h = rect.height();
  const double fx = w == 1 ? 0.0 : double(w - 1), fy = h == 1 ? 0.0 : double(h - 1);
  const int64_t px = int64_t{rect.left} + platform::round_to<int64_t>(u * fx);
  const int64_t py = int64_t{rect.top} + platform::round_to<int64_t>(v * fy);
  return Pixel{static_cast<int32_t>(std::clamp<int64_t>(px, rect.left, int64_t{rect.right} - 1)),
               static_cast<int32_t>(std::clamp<int64_t>(py, rect.top, int64_t{rect.bottom} - 1))};
}

}  // namespace input

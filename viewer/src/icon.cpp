#include "icon.h"

#include <algorithm>
#include <cmath>

namespace icon {

namespace {

struct Colour {
  std::uint8_t r, g, b;
};
constexpr Colour kBackground{0x02, 0x0b, 0x16};
constexpr Colour kForeground{0xf4, 0xf7, 0xfb};

// Coverage of the pixel centred at (x, y) by a rounded box, from its signed distance.
double rounded_box(double x, double y, double cx, double cy, double hw, double hh, double radius) {
  double dx = std::max(std::abs(x - cx) - (hw - radius), 0.0);
  double dy = std::max(std::abs(y - cy) - (hh - radius), 0.0);
  double d = std::sqrt(dx * dx + dy * dy) - radius;
  return std::clamp(0.5 - d, 0.0, 1.0);
}

}  // namespace

std::vector<std::uint8_t> draw(int size) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4);
  const double s = size, c = s / 2;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      double fx = x + 0.5, fy = y + 0.5;
      double bg = rounded_box(fx, fy, c, c, s * 0.47, s * 0.47, s * 0.18);
      // The screen: an outline ring between two boxes, then the stand below it.
      double outer = rounded_box(fx, fy, c, s * 0.44, s * 0.30, s * 0.21, s * 0.05);
      double inner = rounded_box(fx, fy, c, s * 0.44, s * 0.30 - s * 0.06, s * 0.21 - s * 0.06, s * 0.02);
      double stand = rounded_box(fx, fy, c, s * 0.73, s * 0.14, s * 0.035, s * 0.03);
      double fg = std::clamp(outer - inner + stand, 0.0, 1.0) * bg;
      auto mix = [&](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>(std::lround(a * (1 - fg) + b * fg));
      };
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = mix(kBackground.r, kForeground.r);
      p[1] = mix(kBackground.g, kForeground.g);
      p[2] = mix(kBackground.b, kForeground.b);
      p[3] = static_cast<std::uint8_t>(std::lround(bg * 255));
    }
  return px;
}

}  // namespace icon

// The viewer's icon, drawn rather than stored: a dark rounded square holding a light screen
// outline on a stand. The build writes the bundle's PNG files from it, and the application
// takes its 32 × 32 default window icon from it.
#pragma once

#include <cstdint>
#include <vector>

namespace icon {

// size × size pixels, 8-bit RGBA, rows top to bottom (size * size * 4 bytes).
std::vector<std::uint8_t> draw(int size);

}  // namespace icon

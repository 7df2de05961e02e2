// Build tool: writes the viewer's icon as a PNG file of the given size.
//   icon_png OUT.png SIZE
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "icon.h"
#include "png.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: icon_png OUT.png SIZE\n";
    return 2;
  }
  int size = std::atoi(argv[2]);
  if (size < 1 || size > 1024) {
    std::cerr << "bad size " << argv[2] << "\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << png::encode(size, size, icon::draw(size));
  return out ? 0 : 1;
}

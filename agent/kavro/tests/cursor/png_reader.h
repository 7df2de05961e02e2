// Reads a PNG with libpng, independently of our own writer: RGBA rows, or nothing.
#pragma once

#include <png.h>

#include <cstdint>
#include <vector>

namespace cursor_test {

inline std::vector<uint8_t> png_decode(const std::vector<uint8_t>& file, uint32_t& w, uint32_t& h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return {};
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
  w = img.width;
  h = img.height;
  return out;
}

}  // namespace cursor_test

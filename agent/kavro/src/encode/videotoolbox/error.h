#pragma once
// The failures of the system encoder session.

#include <cstdint>
#include <string>

#include "encode/encoder.h"

namespace encode::videotoolbox {

struct VtError {
  enum class Kind { NoEncoder, Api, SizeChanged, NoPixelBuffer, Malformed };
  Kind kind = Kind::Api;
  Codec codec = Codec::H264;   // NoEncoder
  const char* call = "";       // Api: the failed call
  int32_t status = 0;          // Api
  uint32_t got_width = 0, got_height = 0, want_width = 0, want_height = 0;  // SizeChanged
  const char* text = "";       // Malformed

  static VtError no_encoder(Codec c) { return {.kind = Kind::NoEncoder, .codec = c}; }
  static VtError api(const char* call, int32_t status) { return {.kind = Kind::Api, .call = call, .status = status}; }
  static VtError size_changed(uint32_t gw, uint32_t gh, uint32_t ww, uint32_t wh) {
    return {.kind = Kind::SizeChanged, .got_width = gw, .got_height = gh, .want_width = ww, .want_height = wh};
  }
  static VtError no_pixel_buffer() { return {.kind = Kind::NoPixelBuffer}; }
  static VtError malformed(const char* text) { return {.kind = Kind::Malformed, .text = text}; }

  std::string message() const;
  Error to_error() const;
};

}  // namespace encode::videotoolbox

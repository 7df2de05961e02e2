#pragma once
// What an encoder backend can do: which codecs up to which size, and how many sessions
// at once. Written into the probe report as JSON.

#include <string>
#include <vector>

#include "common/json.h"
#include "encode/encoder.h"

namespace encode {

struct CodecCaps {
  Codec codec = Codec::H264;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  bool operator==(const CodecCaps&) const = default;
};

struct BackendCaps {
  std::string backend;
  std::vector<CodecCaps> codecs;
  bool accepts_bgra_texture = false;
  uint32_t max_fps = 0;
  uint32_t concurrent_sessions = 0;
  bool operator==(const BackendCaps&) const = default;
};

common::json::Value to_json(const CodecCaps& c);
common::json::Value to_json(const BackendCaps& b);

}  // namespace encode

#include "encode/encoder.h"

namespace encode {

const char* to_string(Codec c) { return c == Codec::H265 ? "H265" : "H264"; }
const char* wire_name(Codec c) { return c == Codec::H265 ? "h265" : "h264"; }
const char* event_name(Codec c) { return c == Codec::H265 ? "hevc" : "h264"; }
common::json::Value to_json(Codec c) { return common::json::Value(wire_name(c)); }

}  // namespace encode

#include "encode/caps.h"

namespace encode {

common::json::Value to_json(const CodecCaps& c) {
  auto v = common::json::Value::object();
  v.set("codec", to_json(c.codec));
  v.set("max_width", c.max_width);
  v.set("max_height", c.max_height);
  return v;
}

common::json::Value to_json(const BackendCaps& b) {
  auto codecs = common::json::Value::array();
  for (const auto& c : b.codecs) codecs.push(to_json(c));
  auto v = common::json::Value::object();
  v.set("backend", b.backend);
  v.set("codecs", std::move(codecs));
  v.set("accepts_bgra_texture", b.accepts_bgra_texture);
  v.set("max_fps", b.max_fps);
  v.set("concurrent_sessions", b.concurrent_sessions);
  return v;
}

}  // namespace encode

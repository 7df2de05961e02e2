#include "probe/report.h"

#include <algorithm>

#include "bundle/bundle.h"
#include "common/json.h"
#include "platform/display_outputs.h"

namespace probe {
namespace {

using common::json::Value;

Value codec_json(encode::Codec c, std::uint32_t w, std::uint32_t h) {
  return Value::object().set("codec", encode::wire_name(c)).set("max_width", w).set("max_height", h);
}

Value strings(const std::vector<std::string>& list) {
  Value a = Value::array();
  for (const auto& s : list) a.push(s);
  return a;
}

}  // namespace

std::uint32_t encoder_budget(const std::vector<encode::BackendCaps>& backends) {
  for (const encode::BackendCaps* b : encode::select::in_tier_order(backends))
    if (!b->codecs.empty()) return std::max<std::uint32_t>(1, b->concurrent_sessions);
  return 0;
}

Report report(const encode::select::Compiled& compiled) {
  Report r;
  r.encoders = encode::select::probe_all(kBackends, compiled);
  for (std::uint32_t id : platform::macos::display_ids()) r.sources.push_back(displays::mac::output(id).name);
  const auto ordered = encode::select::in_tier_order(r.encoders);
  for (encode::Codec codec : {encode::Codec::H265, encode::Codec::H264}) {
    auto names = encode::select::chain_for(ordered, codec, 0, 0);
    if (names.empty()) continue;
    CodecReport c{codec, 0, 0};
    for (const auto& b : r.encoders)
      for (const auto& caps : b.codecs)
        if (caps.codec == codec) {
          c.max_width = std::max(c.max_width, caps.max_width);
          c.max_height = std::max(c.max_height, caps.max_height);
        }
    r.codecs.push_back(c);
    r.fallback_chain.push_back(ChainReport{codec, std::move(names)});
  }
  Adapter adapter;
  adapter.outputs = static_cast<std::uint32_t>(platform::macos::display_ids().size());
  r.adapters.push_back(adapter);
  r.encoder_budget = encoder_budget(r.encoders);
  r.capture = !r.sources.empty();
  return r;
}

std::string write(const Report& r) {
  Value adapters = Value::array();
  for (const auto& a : r.adapters)
    adapters.push(Value::object()
                      .set("description", a.description)
                      .set("vendor", a.vendor)
                      .set("vendor_id", a.vendor_id)
                      .set("outputs", a.outputs)
                      .set("software", a.software));
  Value encoders = Value::array();
  for (const auto& b : r.encoders) encoders.push(encode::to_json(b));
  Value codecs = Value::array();
  for (const auto& c : r.codecs) codecs.push(codec_json(c.codec, c.max_width, c.max_height));
  Value chains = Value::array();
  for (const auto& c : r.fallback_chain)
    chains.push(Value::object().set("codec", encode::wire_name(c.codec)).set("backends", strings(c.backends)));
  Value report = Value::object()
                     .set("version", std::string(bundle::kAgentVersion))
                     .set("os_family", "macos")
                     .set("arch", "arm64")
                     .set("adapters", std::move(adapters))
                     .set("capture", r.capture)
                     .set("sources", strings(r.sources))
                     .set("encoders", std::move(encoders))
                     .set("codecs", std::move(codecs))
                     .set("fallback_chain", std::move(chains))
                     .set("encoder_budget", r.encoder_budget);
  return common::json::write(report);
}

}  // namespace probe

#include "encode/select.h"

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "common/text.h"
#include "encode/videotoolbox/probe.h"

namespace encode::select {

namespace {

constexpr std::string_view kLog = "vellmar_kavro::media";
constexpr const char* kVideotoolbox = videotoolbox::kBackendName;

int tier_position(const std::string& name) { return name == kVideotoolbox ? 0 : 1; }

bool holds(const std::vector<BackendCaps>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const BackendCaps& b) { return b.backend == name; });
}
}  // namespace

std::string SelectError::message() const {
  return common::format("no compiled encoder does {} at {}x{}", to_string(codec), width, height);
}

Compiled system_backends() {
  return Compiled{
      [] { return std::cref(videotoolbox::probe()); },
      [](const EncoderParams& p) -> common::Result<std::unique_ptr<Encoder>, Error> {
        auto r = videotoolbox::create(p);
        if (!r) return common::err(r.error().to_error());
        return std::move(*r);
      },
  };
}

std::vector<const BackendCaps*> in_tier_order(const std::vector<BackendCaps>& list) {
  std::vector<const BackendCaps*> out;
  for (const auto& b : list) out.push_back(&b);
  std::stable_sort(out.begin(), out.end(), [](const BackendCaps* a, const BackendCaps* b) {
    return tier_position(a->backend) < tier_position(b->backend);
  });
  return out;
}

std::vector<std::string> chain_for(const std::vector<const BackendCaps*>& ordered, Codec codec, uint32_t width,
                                   uint32_t height) {
  std::vector<std::string> out;
  for (const BackendCaps* b : ordered)
    if (std::any_of(b->codecs.begin(), b->codecs.end(), [&](const CodecCaps& c) {
          return c.codec == codec && c.max_width >= width && c.max_height >= height;
        }))
      out.push_back(b->backend);
  return out;
}

bool probe_further(std::vector<BackendCaps>& list, const Compiled& compiled) {
  if (holds(list, kVideotoolbox)) return false;
  list.push_back(compiled.videotoolbox_caps());
  return true;
}

common::Result<std::pair<std::string, std::unique_ptr<Encoder>>, Error> create(std::vector<BackendCaps>& list,
                                                                              const EncoderParams& params,
                                                                              const Compiled& compiled) {
  std::vector<std::string> tried;
  std::optional<Error> last;
  for (;;) {
    for (const std::string& name : chain_for(in_tier_order(list), params.codec, params.width, params.height)) {
      if (std::find(tried.begin(), tried.end(), name) != tried.end()) continue;
      tried.push_back(name);
      if (name != kVideotoolbox) continue;  // not compiled in
      auto enc = compiled.videotoolbox_create(params);
      if (enc) return std::pair<std::string, std::unique_ptr<Encoder>>(name, std::move(*enc));
      common::log::warn(kLog, "kavro: encoder {} refused the session: {}", name, enc.error().message);
      last = enc.error();
    }
    if (holds(list, kVideotoolbox)) {
      if (last) return common::err(*last);
      return common::err(Error{SelectError{params.codec, params.width, params.height}.message(), ErrorKind::NoBackend});
    }
    list.push_back(compiled.videotoolbox_caps());
  }
}

std::vector<BackendCaps> without(const std::vector<BackendCaps>& list, const std::string& name) {
  std::vector<BackendCaps> out = list;
  for (auto& b : out)
    if (b.backend == name) b.codecs.clear();
  return out;
}

std::vector<BackendCaps> probe_all(const std::vector<std::string>& names, const Compiled& compiled) {
  std::vector<BackendCaps> out;
  for (const auto& n : names)
    if (n == kVideotoolbox) out.push_back(compiled.videotoolbox_caps());
  return out;
}

std::vector<CodecCaps> codec_caps(const std::vector<BackendCaps>& list) {
  std::vector<CodecCaps> out;
  for (const auto& b : list) out.insert(out.end(), b.codecs.begin(), b.codecs.end());
  return out;
}

}  // namespace encode::select

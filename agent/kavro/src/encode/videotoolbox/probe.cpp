#include "encode/videotoolbox/probe.h"

#include <algorithm>
#include <mutex>

namespace encode::videotoolbox {

namespace {
struct Size {
  uint32_t width, height;
};
constexpr Size kProbeSizes[] = {{8192, 8192}, {7680, 4320}, {4096, 4096}, {4096, 2304}};
constexpr uint32_t kProbeFps = 60;
constexpr uint32_t kProbeBitrate = 20'000'000;
constexpr uint32_t kDefaultSessions = 4;
}  // namespace

BackendCaps probe_uncached(cmp::System& system, const std::vector<Listed>& list) {
  BackendCaps caps;
  caps.backend = kBackendName;
  caps.accepts_bgra_texture = true;
  caps.max_fps = 0;
  std::vector<uint32_t> limits;
  for (Codec codec : {Codec::H265, Codec::H264}) {
    const uint32_t type = codec_type(codec);
    const bool hardware =
        std::any_of(list.begin(), list.end(), [&](const Listed& l) { return l.codec_type == type && l.hardware; });
    if (!hardware && codec == Codec::H265) continue;
    std::vector<uint32_t> found;
    bool usable = false;
    for (const Listed& l : list) {
      if (l.codec_type != type || l.hardware != hardware) continue;
      usable = true;
      if (l.instance_limit) found.push_back(*l.instance_limit);
    }
    if (!usable) continue;
    for (const Size& s : kProbeSizes) {
      EncoderParams p{s.width, s.height, kProbeFps, kProbeBitrate, codec};
      if (VtEncoder::opens(system, p, hardware)) {
        caps.codecs.push_back(CodecCaps{codec, s.width, s.height});
        limits.insert(limits.end(), found.begin(), found.end());
        break;
      }
    }
  }
  if (caps.codecs.empty())
    caps.concurrent_sessions = 0;
  else
    caps.concurrent_sessions = limits.empty() ? kDefaultSessions : *std::min_element(limits.begin(), limits.end());
  return caps;
}

const BackendCaps& probe() {
  static std::once_flag once;
  static BackendCaps caps;
  std::call_once(once, [] { caps = probe_uncached(cmp::system(), encoder_list()); });
  return caps;
}

}  // namespace encode::videotoolbox

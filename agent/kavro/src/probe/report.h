// The "probe" command's report: what this machine can capture and encode, gathered from
// the display list and the encoder backends without starting a session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "encode/caps.h"
#include "encode/select.h"

namespace probe {

struct Adapter {
  std::string description = "apple gpu";
  std::string vendor = "apple";
  std::uint32_t vendor_id = 4203;  // 0x106B
  std::uint32_t outputs = 0;
  bool software = false;
};

struct CodecReport {
  encode::Codec codec = encode::Codec::H264;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
};

struct ChainReport {
  encode::Codec codec = encode::Codec::H264;
  std::vector<std::string> backends;  // in tier order
};

struct Report {
  std::vector<Adapter> adapters;  // exactly one
  bool capture = false;
  std::vector<std::string> sources;
  std::vector<encode::BackendCaps> encoders;
  std::vector<CodecReport> codecs;         // H.265 first, then H.264
  std::vector<ChainReport> fallback_chain;  // one per entry of `codecs`
  std::uint32_t encoder_budget = 0;
};

// The backends the probe asks.
inline const std::vector<std::string> kBackends = {"videotoolbox"};

// Cannot fail: a service that fails leaves its members empty or zero.
Report report(const encode::select::Compiled& compiled = encode::select::system_backends());

// max(1, concurrent_sessions) of the first backend in tier order that offers a codec; 0
// when none does. Session start-up sizes the session by the same rule.
std::uint32_t encoder_budget(const std::vector<encode::BackendCaps>& backends);

// The compact JSON object, members in the report's fixed order, without a line feed.
std::string write(const Report& report);

}  // namespace probe

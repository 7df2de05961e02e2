// The H.264 parameter-set rewrite on any NAL unit; a rewritten SPS must parse again.
#include "encode/h264_sps.h"
#include "testing/fuzz/fuzz.h"

namespace sps = encode::h264_sps;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> nal(data, size);
  auto rbsp = sps::unescape(nal);
  std::vector<std::uint8_t> escaped;
  sps::escape_into(escaped, rbsp);
  (void)sps::parse_rbsp(rbsp);
  auto out = sps::with_restriction(nal);
  if (out) fuzz::check(sps::with_restriction(*out).has_value(), "a rewritten SPS does not parse");
  return 0;
}

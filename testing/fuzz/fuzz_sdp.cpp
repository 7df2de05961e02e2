// SDP offers from viewers and the candidate lines that come with them (the offer's own
// and those trickled one by one): the ICE reader and the admission check of each line.
#include "transport/admit.h"
#include "transport/rtc/ice.h"
#include "transport/rtc/sdp.h"
#include "testing/fuzz/fuzz.h"

namespace {

struct NoNames final : transport::ice_policy::MdnsResolver {
  std::optional<transport::Addr> resolve(std::string_view) override { return std::nullopt; }
};

void candidate(std::string_view line) {
  (void)transport::rtc::ice::Candidate::parse(line);
  (void)transport::ice_policy::parse_candidate(line);
  NoNames names;
  (void)transport::ice_policy::admit_remote(line, names);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto offer = transport::rtc::sdp::parse_offer(text);
  if (offer) {
    for (const auto& m : offer->media)
      for (const auto& c : m.candidates) candidate(c);
  }
  // Each line on its own, as a trickled candidate.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    candidate(text.substr(at, end - at));
    at = end + 1;
  }
  return 0;
}

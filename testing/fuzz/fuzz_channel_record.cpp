// Every data-channel record a viewer can send; the first byte picks the channel's reader.
// What reads (and has a writer) writes back to a text that reads back to the same record.
#include "signal/messages/channel.h"
#include "signal/messages/control.h"
#include "signal/messages/feedback.h"
#include "signal/messages/input.h"
#include "testing/fuzz/fuzz.h"

namespace channel = kavro::signal::messages::channel;

namespace {
template <class R>
void round_trip(std::string_view text) {
  auto r = R::deserialize(text);
  if constexpr (requires { r->serialize(); }) {  // records only a viewer sends have no writer
    if (!r) return;
    std::string written = r->serialize();
  auto again = R::deserialize(written);
  fuzz::check(again.ok(), "a record written by us does not read back");
    fuzz::check(*again == *r, "a record reads back changed");
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: round_trip<channel::Control>(text); break;
    case 1: round_trip<channel::Feedback>(text); break;
    case 2: round_trip<channel::Input>(text); break;
    default: round_trip<channel::Clipboard>(text); break;
  }
  return 0;
}

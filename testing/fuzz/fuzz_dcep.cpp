// DCEP open messages from viewers (the data-channel establishment on a new stream).
#include "transport/rtc/sctp.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = transport::rtc::sctp::read_dcep_open(7, {data, size});
  if (info) {
    fuzz::check(12 + info->label.size() + info->protocol.size() <= size, "a label or protocol past the end");
    fuzz::check(info->reliability_type <= 2 && info->stream == 7, "an open we do not offer was read");
  }
  return 0;
}

// Control lines from the management service on standard input.
#include "common/text.h"
#include "session/ipc.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = ipc::parse_control(common::trim_end(fuzz::text(data, size)));
  if (c)
    if (const auto* t = std::get_if<ipc::Token>(&*c))
      fuzz::check(common::is_visible_ascii(t->host_token.view()), "accepted a host token that is no bearer text");
  return 0;
}

// The bundle line as the streamer reads it from standard input.
#include "bundle/bundle.h"
#include "common/text.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto b = bundle::Bundle::parse(common::trim_end(fuzz::text(data, size)), bundle::kAgentVersion,
                                 bundle::kProtocolVersion);
  if (b) {
    fuzz::check(common::is_visible_ascii(b->host_token.view()), "accepted a host token that is no bearer text");
    fuzz::check(b->session_key().ok(), "accepted a bundle without a session key");
  }
  return 0;
}

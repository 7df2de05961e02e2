// What a room server sends the client: the head of its answer to the upgrade, and the
// frames that follow it, fed in pieces of the sizes a socket might hand over.
#include <algorithm>

#include "signal/websocket_frames.h"
#include "signal/websocket_handshake.h"
#include "testing/fuzz/fuzz.h"

namespace ws = kavro::signal::websocket;

namespace {

void frames(std::string_view in, std::size_t piece) {
  ws::FrameCodec codec;
  codec.limits.read_chunk = 4096;
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t n = std::min(piece, in.size() - at);
    codec.in.append(in.substr(at, n));
    at += n;
    bool need_more = false;
    while (!need_more) {
      auto r = codec.parse_one(need_more);
      if (!r) {
        fuzz::check(codec.state == ws::State::Terminated, "a failed read left the codec open");
        return;
      }
      if (r->has_value()) {
        const ws::Message& m = **r;
        if (m.type == ws::Message::Type::Text || m.type == ws::Message::Type::Binary) {
          fuzz::check(m.payload.size() <= codec.limits.max_message, "a message over the limit was read");
        }
        codec.compact();
      }
      fuzz::check(codec.in_pos <= codec.in.size(), "read past the bytes held");
    }
    codec.compact();
    if (codec.state == ws::State::Terminated) return;
  }
}

}  // namespace

// First byte: what to read (even: frames, odd: an answer's head) and, for frames, the size
// of the pieces the bytes arrive in.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest = fuzz::text(data + 1, size - 1);
  if (mode % 2 == 0) {
    frames(rest, std::size_t{1} + mode / 2);
  } else {
    auto response = ws::parse_response(rest);
    if (response) {
      (void)ws::check_upgrade(*response, "dGhlIHNhbXBsZSBub25jZQ==", "vellmar.kavro.v1");
    }
    (void)ws::parse_uri(rest);
  }
  return 0;
}

// Messages from the room server (and, through it, from viewers).
#include "signal/messages/room.h"
#include "testing/fuzz/fuzz.h"

using kavro::signal::messages::Message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = Message::deserialize(fuzz::text(data, size));
  if (m) (void)m->serialize();
  return 0;
}

// STUN and relay messages from the network: the ICE connectivity-check reader, the relay
// (TURN) message and ChannelData readers with their attribute readers, the server-reflexive
// probe, and a relay allocation answered by the input (its transaction id patched in, so
// the answer reaches the allocation's handling of responses).
#include "transport/rtc/stun_ice.h"
#include "transport/stun/binding.h"
#include "transport/stun/message.h"
#include "transport/turn/alloc.h"
#include "transport/turn/server.h"
#include "transport/turn/wire.h"
#include "testing/fuzz/fuzz.h"

namespace stun = transport::stun;
namespace wire = transport::turn::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto m = transport::rtc::stun::parse(bytes)) (void)transport::rtc::stun::integrity_ok(bytes, *m, "pwd");
  if (auto m = stun::parse(bytes)) {
    for (std::uint16_t type : {stun::attr::XorMappedAddress, wire::attr::XorRelayedAddress, wire::attr::XorPeerAddress})
      (void)m->xor_address(type);
    (void)m->error_code();
    (void)m->u32(wire::attr::Lifetime);
    const std::uint8_t key[16] = {};
    (void)m->integrity_ok(key);
  }
  (void)wire::parse_channel_data(bytes);

  using common::clock::Instant;
  const Instant now{};
  static const transport::Addr server_addr = *transport::Addr::parse_ip("192.0.2.1", 3478);
  transport::stun::Binding probe(server_addr, now);
  (void)probe.poll(now);
  std::vector<std::uint8_t> answer(bytes.begin(), bytes.end());
  if (answer.size() >= 20) std::copy(probe.transaction_id().begin(), probe.transaction_id().end(), answer.begin() + 8);
  (void)probe.on_datagram(answer);

  transport::turn::TurnServer server{server_addr, common::Secret("user"), common::Secret("pass")};
  transport::turn::alloc::Allocation allocation(server, now);
  for (const auto& step : allocation.poll(now)) {
    const auto* send = std::get_if<transport::turn::alloc::step::Send>(&step);
    if (!send || send->bytes.size() < 20 || answer.size() < 20) continue;
    std::copy(send->bytes.begin() + 8, send->bytes.begin() + 20, answer.begin() + 8);
    (void)allocation.on_datagram(answer);
  }
  (void)allocation.on_datagram(bytes);  // ChannelData and indications need no transaction
  return 0;
}

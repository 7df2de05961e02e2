// SCTP stage of a viewer's peer: one association over DTLS application data with the data
// channels on it (DCEP open and ack, text and binary messages). Sans-IO: packets from DTLS
// and instants go in; packets for DTLS, events and the next deadline come out.
//
// The association engine is process-wide and runs without threads of its own; every
// Association drives its share of it through handle_timeout. Use from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "transport/rtc/error.h"

namespace transport::rtc::sctp {

using Instant = common::clock::Instant;
using Bytes = std::vector<std::uint8_t>;

struct Config {
  std::uint16_t local_port = 5000;
  std::uint16_t remote_port = 5000;
  // The DTLS client takes even stream ids for channels it opens, the server odd ones.
  bool dtls_client = false;
  // Largest message the other side accepts (its "max-message-size"; 65,536 when it named
  // none, 0 meaning no limit); a longer send is refused as TooLarge.
  std::size_t remote_max_message_size = 65536;
  // Largest message accepted from the other side; longer ones are dropped whole.
  std::size_t local_max_message_size = 262144;
  // Largest SCTP packet handed to DTLS.
  std::size_t mtu = 1150;
  // The association's send buffer, which backpressure is measured against.
  std::size_t send_buffer = 1 << 20;
};

struct ChannelInfo {
  std::uint16_t stream = 0;
  std::string label;
  std::string protocol;
  bool ordered = true;
  // Partial reliability from the open message (0: reliable, 1: retransmits, 2: lifetime ms).
  std::uint8_t reliability_type = 0;
  std::uint32_t reliability_value = 0;
};

// The DCEP DATA_CHANNEL_OPEN message of a channel on `stream`: message type, channel
// type, priority, reliability parameter, label and protocol lengths, label, protocol.
// Nothing for another message type, a length that runs past the end, or a channel type
// we do not offer (anything but reliable, partial by retransmits, partial by lifetime).
std::optional<ChannelInfo> read_dcep_open(std::uint16_t stream, std::span<const std::uint8_t> message);

namespace event {
struct Connected {};
struct Closed { std::string reason; };  // association lost, shut down or aborted
struct ChannelOpen { ChannelInfo channel; bool remote = true; };  // remote: the other side opened it
struct ChannelClosed { std::uint16_t stream; };
struct Message { std::uint16_t stream; bool binary; Bytes data; };
// A send met a full buffer; retry after a later turn.
struct Backpressure { std::uint16_t stream; std::size_t buffered; };
}  // namespace event
using Event = std::variant<event::Connected, event::Closed, event::ChannelOpen, event::ChannelClosed,
                           event::Message, event::Backpressure>;

enum class SendResult {
  Sent,
  WouldBlock,     // transient: the send buffer is full (raises Backpressure)
  TooLarge,       // permanent: over the other side's max message size or the send buffer
  NotOpen,        // no open channel on that stream
  Failed,         // the association is not up or refused the message
};
const char* to_string(SendResult r);

class Association {
 public:
  static common::Result<Association, Error> create(Config config);
  Association(Association&&) noexcept;
  Association& operator=(Association&&) noexcept;
  ~Association();

  // Starts the association (both sides connect once DTLS is up).
  common::Status<Error> connect(Instant now);
  // One SCTP packet out of DTLS application data.
  void handle_packet(Instant now, std::span<const std::uint8_t> packet);
  // Drives the retransmission and heartbeat timers.
  void handle_timeout(Instant now);

  // Opens a channel from this side: sends DCEP open; reliable and ordered.
  common::Result<std::uint16_t, Error> open_channel(const std::string& label, const std::string& protocol);
  // Resets the stream (both directions); ChannelClosed follows when the other side agrees.
  void close_channel(std::uint16_t stream);
  // One message on an open channel; an empty message is sent as the one-byte empty form.
  SendResult send(std::uint16_t stream, bool binary, std::span<const std::uint8_t> data);

  std::optional<Bytes> poll_packet();
  std::optional<Event> poll_event();
  std::optional<Instant> next_timeout() const;

  bool connected() const;
  // Bytes accepted by send and not yet acknowledged by the other side, over all channels.
  std::size_t buffered_amount() const;
  // Bytes accepted by send on that stream whose delivery is not yet confirmed; cleared
  // when the association's whole send buffer has drained.
  std::size_t buffered_amount(std::uint16_t stream) const;
  const std::map<std::uint16_t, ChannelInfo>& channels() const;

  struct Impl;

 private:
  explicit Association(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport::rtc::sctp

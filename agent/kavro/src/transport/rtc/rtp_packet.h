// RTP packet writing shared by the packetisers: the fixed header, the one-byte header
// extension for the media identifier, sequence numbering, and a list of packet slots that
// is reused frame after frame (each slot leaves room for SRTP protection in place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace transport::rtc::rtp {

inline constexpr std::size_t kHeaderSize = 12;
// Largest RTP packet the packetisers write, before SRTP protection.
inline constexpr std::size_t kDefaultMtu = 1200;

struct StreamConfig {
  std::uint8_t payload_type = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t first_sequence = 0;
  // One-byte extension id for "urn:ietf:params:rtp-hdrext:sdes:mid"; 0 writes no extension.
  std::uint8_t mid_extension_id = 0;
  std::string mid;
  std::size_t mtu = kDefaultMtu;
};

// Packets of one frame, each in a fixed-size slot so SRTP can grow it in place.
class PacketList {
 public:
  static constexpr std::size_t kSlotSize = 1500;

  void clear() { count_ = 0; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // A new slot; its length starts at 0.
  std::span<std::uint8_t> add();
  std::span<std::uint8_t> slot(std::size_t i) { return {storage_.data() + i * kSlotSize, kSlotSize}; }
  std::size_t length(std::size_t i) const { return lengths_[i]; }
  void set_length(std::size_t i, std::size_t n) { lengths_[i] = n; }
  std::span<const std::uint8_t> packet(std::size_t i) const { return {storage_.data() + i * kSlotSize, lengths_[i]}; }
  std::span<std::uint8_t> packet(std::size_t i) { return {storage_.data() + i * kSlotSize, lengths_[i]}; }

 private:
  std::vector<std::uint8_t> storage_;
  std::vector<std::size_t> lengths_;
  std::size_t count_ = 0;
};

// Writes RTP headers for one stream and numbers its packets.
class Writer {
 public:
  explicit Writer(StreamConfig config);

  // Room for payload in one packet.
  std::size_t max_payload() const { return config_.mtu - header_size_; }
  // Starts a packet in `out` with this timestamp; returns where its payload goes
  // (max_payload() bytes).
  std::uint8_t* begin(PacketList& out, std::uint32_t timestamp);
  // Ends the packet begun last with `payload` bytes written.
  void end(PacketList& out, std::size_t payload, bool marker);
  // Appends one packet per payload of `payloads` (a frame cut once, see FrameCut), the
  // marker on the last.
  void write(PacketList& out, const PacketList& payloads, std::uint32_t timestamp);
  std::uint16_t next_sequence() const { return sequence_; }
  const StreamConfig& config() const { return config_; }

 private:
  StreamConfig config_;
  std::size_t header_size_;
  std::uint16_t sequence_;
};

// One access unit cut into packet payloads once, then written under each stream's own
// header: the viewers of a tier share one cut of each frame rather than each splitting and
// fragmenting it again. A cut holds for one payload room and one codec; a stream with
// another room cuts it afresh.
struct FrameCut {
  std::size_t room = 0;  // 0: not cut yet
  bool h265 = false;
  PacketList payloads;   // one slot per packet, its payload alone
  void reset() {
    room = 0;
    payloads.clear();
  }
};

// The NAL units of an Annex-B byte stream (start codes of 3 or 4 bytes), without their
// start codes; empty units are skipped.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> stream);

// Header fields of a received RTP packet (for demultiplexing and tests).
struct Parsed {
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::span<const std::uint8_t> payload;
};
bool parse(std::span<const std::uint8_t> packet, Parsed& out);

}  // namespace transport::rtc::rtp

namespace transport::rtc::rtp::detail {

using Unit = std::span<const std::uint8_t>;

// What tells the H.264 and H.265 payload formats apart when units are fragmented or
// aggregated; the walk over an access unit is the same for both.
struct NalFormat {
  std::size_t unit_header;      // NAL header bytes (1 or 2), not repeated in fragments
  std::size_t fragment_header;  // bytes before each fragment's share of the unit
  std::size_t aggregate_header; // bytes before the first unit of an aggregate
  // Writes a fragment's header bytes for `unit`.
  void (*fragment)(Unit unit, bool first, bool last, std::uint8_t* out);
  // Writes an aggregate's header bytes for `units`.
  void (*aggregate)(std::span<const Unit> units, std::uint8_t* out);
};

// Appends the packets of one access unit: a unit larger than a packet in evenly sized
// fragments, a run of units that fits one packet as an aggregate, any other unit alone.
// The marker goes on the access unit's last packet.
void packetize_units(Writer& writer, PacketList& out, std::span<const Unit> units, std::uint32_t timestamp,
                     const NalFormat& format);
// The same walk writing only the payloads, one slot each, for packets with `room` bytes of
// payload.
void cut_units(std::size_t room, PacketList& out, std::span<const Unit> units, const NalFormat& format);

}  // namespace transport::rtc::rtp::detail

#include <gtest/gtest.h>

#include <algorithm>

#include "transport/rtc/rtp_h264.h"
#include "transport/rtc/rtp_h265.h"
#include "transport/rtc/rtp_opus.h"
#include "transport/rtc/rtp_packet.h"
#include "rtp_depacketize.h"

namespace transport::rtc::rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Units = std::vector<Bytes>;

Bytes unit(std::initializer_list<std::uint8_t> header, std::size_t size, std::uint8_t seed) {
  Bytes u(header);
  while (u.size() < size) u.push_back(static_cast<std::uint8_t>(seed + u.size() * 31 % 251 + 1));
  return u;
}

Bytes annexb(const Units& units, bool long_codes = true) {
  Bytes out;
  for (const auto& u : units) {
    if (long_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

using depack::Depacketized;
using depack::depacketize_h264;
using depack::depacketize_h265;

// What holds for any packetised frame: sizes, numbering, timestamps, one marker at the end.
void check_frame(const Depacketized& d, const PacketList& list, std::uint16_t first_seq, std::uint32_t ts,
                 std::size_t mtu) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_LE(list.length(i), mtu);
    EXPECT_EQ(d.headers[i].sequence, static_cast<std::uint16_t>(first_seq + i));
    EXPECT_EQ(d.headers[i].timestamp, ts);
    EXPECT_EQ(d.headers[i].marker, i + 1 == list.size()) << i;
    EXPECT_EQ(d.headers[i].ssrc, 0xCAFEBABEu);
  }
}

TEST(AnnexB, SplitsOnBothStartCodesAndSkipsTrailingZeros) {
  const Bytes s = {9, 9, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0, 0, 1, 0x65, 4, 0, 0};
  auto units = split_annexb(s);
  ASSERT_EQ(units.size(), 3u);  // leading bytes before the first code and the empty unit are dropped
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1, 2}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 3}));
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 4}));
  EXPECT_TRUE(split_annexb(Bytes{0, 0, 1}).empty());
  EXPECT_TRUE(split_annexb(Bytes{}).empty());
}

StreamConfig config(std::uint16_t first_seq) {
  StreamConfig c;
  c.payload_type = 102;
  c.ssrc = 0xCAFEBABE;
  c.first_sequence = first_seq;
  return c;
}

struct Case {
  const char* what;
  Units units;
  std::size_t packets;
  int first_type;  // payload type of the first packet: single unit, aggregate or fragment
};

// Packetises each case as one frame and checks it against the independent depacketiser.
// Returns the next sequence number.
template <class Packetizer>
std::uint16_t run_cases(Packetizer& pk, const std::vector<Case>& cases, std::uint16_t seq,
                        Depacketized (*depacketize)(const PacketList&), int (*type_of)(std::uint8_t)) {
  std::uint32_t ts = 4000;
  PacketList list;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    list.clear();
    pk.packetize(annexb(k.units, ts % 2 == 0), ts, list);
    auto d = depacketize(list);
    EXPECT_EQ(d.units, k.units);
    EXPECT_EQ(list.size(), k.packets);
    check_frame(d, list, seq, ts, kDefaultMtu);
    if (d.headers.empty()) continue;
    EXPECT_EQ(type_of(d.headers[0].payload[0]), k.first_type);
    EXPECT_EQ(d.headers[0].payload_type, 102);
    seq = static_cast<std::uint16_t>(seq + list.size());
    ts += 1500;
  }
  return seq;
}

TEST(H264Packetizer, RoundTripsAccessUnitsOfEveryShape) {
  H264Packetizer pk(config(65530));
  const std::size_t room = pk.writer().max_payload();
  const std::vector<Case> cases = {
      {"key frame: parameter sets aggregated, slice fragmented",
       {unit({0x67, 0x42}, 20, 1), unit({0x68}, 5, 2), unit({0x06}, 30, 3), unit({0x65}, 5000, 4)}, 1 + 5, 24},
      {"one small slice", {unit({0x41}, 300, 5)}, 1, 1},
      {"slice exactly one packet", {unit({0x41}, room, 6)}, 1, 1},
      {"slice one byte over", {unit({0x41}, room + 1, 7)}, 2, 28},
      {"small units overflowing one aggregate", Units(12, unit({0x41}, 150, 8)), 2, 24},
  };
  const std::uint16_t seq = run_cases(pk, cases, 65530, depacketize_h264, [](std::uint8_t b) { return b & 0x1F; });
  EXPECT_EQ(pk.writer().next_sequence(), seq);

  // Fragments are sized evenly rather than leaving a sliver at the end.
  PacketList list;
  pk.packetize(annexb({unit({0x65}, 3 * room, 9)}), 0, list);
  std::size_t lo = SIZE_MAX, hi = 0;
  for (std::size_t i = 0; i < list.size(); ++i) lo = std::min(lo, list.length(i)), hi = std::max(hi, list.length(i));
  EXPECT_LE(hi - lo, 1u);
  // Aggregates take the highest importance (NRI) of their units.
  list.clear();
  pk.packetize(annexb({unit({0x06}, 10, 1), unit({0x67}, 10, 2)}), 0, list);
  EXPECT_EQ(list.packet(0)[12] & 0x60, 0x60);
}

TEST(H265Packetizer, RoundTripsAccessUnitsOfEveryShape) {
  H265Packetizer pk(config(100));
  const std::size_t room = pk.writer().max_payload();
  const std::vector<Case> cases = {
      {"key frame: VPS/SPS/PPS aggregated, IDR fragmented",
       {unit({0x40, 0x01}, 24, 1), unit({0x42, 0x01}, 40, 2), unit({0x44, 0x01}, 8, 3), unit({0x26, 0x01}, 4000, 4)},
       1 + 4, 48},
      {"one small slice", {unit({0x02, 0x01}, 200, 5)}, 1, 1},
      {"slice exactly one packet", {unit({0x02, 0x01}, room, 6)}, 1, 1},
      {"slice one byte over", {unit({0x02, 0x01}, room + 1, 7)}, 2, 49},
      {"small units overflowing one aggregate", Units(12, unit({0x02, 0x01}, 150, 8)), 2, 48},
  };
  const std::uint16_t seq = run_cases(pk, cases, 100, depacketize_h265, [](std::uint8_t b) { return (b >> 1) & 0x3F; });
  EXPECT_EQ(pk.writer().next_sequence(), seq);
  // Fragments keep the unit's layer and temporal id in their payload header.
  PacketList list;
  pk.packetize(annexb({unit({0x26, 0x03}, 3000, 1)}), 0, list);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list.packet(i)[13], 0x03);
}

TEST(OpusPacketizer, OnePacketPerFrameMarkerOnTheFirst) {
  StreamConfig c = config(7);
  c.payload_type = 111;
  OpusPacketizer pk(c);
  PacketList list;
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(pk.packetize(Bytes(160, static_cast<std::uint8_t>(i + 1)), i * 480, list));
  EXPECT_FALSE(pk.packetize(Bytes(kDefaultMtu, 1), 0, list)) << "larger than a packet";
  EXPECT_FALSE(pk.packetize(Bytes{}, 0, list));
  ASSERT_EQ(list.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    Parsed h;
    ASSERT_TRUE(parse(list.packet(i), h));
    EXPECT_EQ(h.payload_type, 111);
    EXPECT_EQ(h.marker, i == 0);
    EXPECT_EQ(h.sequence, 7 + i);
    EXPECT_EQ(h.timestamp, i * 480);
    EXPECT_EQ(Bytes(h.payload.begin(), h.payload.end()), Bytes(160, static_cast<std::uint8_t>(i + 1)));
  }
}

TEST(RtpWriter, MidExtensionIsWrittenAndKeepsPacketsWithinTheMtu) {
  StreamConfig c = config(1);
  c.mid_extension_id = 4;
  c.mid = "0";
  H264Packetizer pk(c);
  PacketList list;
  const Units units = {unit({0x65}, 4000, 1)};
  pk.packetize(annexb(units), 0, list);
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto p = list.packet(i);
    EXPECT_LE(p.size(), kDefaultMtu);
    ASSERT_EQ(p[0] & 0x10, 0x10);
    EXPECT_EQ(p[12], 0xBE);
    EXPECT_EQ(p[13], 0xDE);
    EXPECT_EQ(p[16], 0x40) << "id 4, one byte";
    EXPECT_EQ(p[17], '0');
  }
  EXPECT_EQ(depacketize_h264(list).units, units);

  c.mid = std::string(17, 'x');  // too long for a one-byte element: left out
  Writer w(c);
  EXPECT_EQ(w.max_payload(), kDefaultMtu - kHeaderSize);
}

// A frame cut once and written under several streams' headers gives each stream exactly the
// packets it would have made alone; a stream with another payload room (a longer mid) or
// the other codec cuts it afresh instead of reusing payloads sized for someone else.
TEST(FrameCut, SharedCutWritesWhatEachStreamWouldHaveMade) {
  const Units h264 = {unit({0x67, 0x42}, 20, 1), unit({0x68}, 5, 2), unit({0x65}, 5000, 3), unit({0x06}, 40, 4)};
  const Units h265 = {unit({0x40, 0x01}, 20, 1), unit({0x26, 0x01}, 5000, 2)};
  struct Stream {
    const char* mid;
    bool hevc;
  };
  const Stream streams[] = {{"0", false}, {"1", false}, {"long-video-mid-x", false}, {"0", false}, {"0", true}};
  FrameCut cut;
  std::uint16_t seq = 100;
  for (std::uint32_t frame = 0; frame < 2; ++frame) {
    cut.reset();
    for (const auto& st : streams) {
      SCOPED_TRACE(std::string(st.mid) + (st.hevc ? " h265" : " h264"));
      StreamConfig c = config(seq);
      c.mid_extension_id = 4;
      c.mid = st.mid;
      const Bytes au = annexb(st.hevc ? h265 : h264);
      PacketList alone, shared;
      if (st.hevc) {
        H265Packetizer a(c), b(c);
        a.packetize(au, 9000 * frame, alone);
        b.packetize(au, 9000 * frame, cut, shared);
        EXPECT_EQ(depacketize_h265(shared).units, h265);
      } else {
        H264Packetizer a(c), b(c);
        a.packetize(au, 9000 * frame, alone);
        b.packetize(au, 9000 * frame, cut, shared);
        EXPECT_EQ(depacketize_h264(shared).units, h264);
      }
      ASSERT_EQ(shared.size(), alone.size());
      for (std::size_t i = 0; i < alone.size(); ++i)
        EXPECT_EQ(Bytes(shared.packet(i).begin(), shared.packet(i).end()),
                  Bytes(alone.packet(i).begin(), alone.packet(i).end()))
            << "packet " << i;
    }
  }
}

TEST(RtpParse, RefusesTruncatedPackets) {
  const Bytes good = {0x80, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA};
  Parsed h;
  EXPECT_TRUE(parse(good, h));
  for (const Bytes& bad : {Bytes(good.begin(), good.begin() + 11),
                           Bytes{0x40, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3},         // version 1
                           Bytes{0x81, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3},         // CSRC missing
                           Bytes{0x90, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE},   // extension cut
                           Bytes{0xA0, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 5}})     // padding > payload
    EXPECT_FALSE(parse(bad, h));
}

}  // namespace
}  // namespace transport::rtc::rtp

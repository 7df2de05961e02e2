#include "transport/rtc/rtcp.h"

#include <gtest/gtest.h>

namespace transport::rtc::rtcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feedback packets as a viewer sends them; sender SSRC 1, media SSRC 0xAABBCCDD.
const Bytes kPli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};
const Bytes kFir = {0x84, 206, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0,
                    0xAA, 0xBB, 0xCC, 0xDD, 7, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 8, 0, 0, 0};
const Bytes kNack = {0x81, 205, 0, 4, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD,
                     0xFF, 0xFF, 0x00, 0x05,   // 65535, then bits 0 and 2: 0 and 2
                     0x00, 0x64, 0x00, 0x00};  // 100 alone
const Bytes kTransportCc = {0x8F, 205, 0, 4, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD, 0, 1, 0, 2, 0, 0, 0, 0};
const Bytes kRemb = {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0x0A, 0, 0};
const Bytes kReceiverReport = {0x80, 201, 0, 1, 0, 0, 0, 1};
const Bytes kSdes = {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 1, 'x', 0};
// Two report blocks: 258 lost up to 0x1FFFF on our stream; -2 (duplicates) up to 5 on another.
const Bytes kReportBlocks = {0x82, 201, 0, 13, 0, 0, 0, 1,
                             0xAA, 0xBB, 0xCC, 0xDD, 0x40, 0x00, 0x01, 0x02, 0, 1, 0xFF, 0xFF, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0,
                             0x11, 0x22, 0x33, 0x44, 0x00, 0xFF, 0xFF, 0xFE, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// A sender report (a viewer that also sends) with one block after its sender information.
const Bytes kSenderReportBlock = {0x81, 200, 0, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 3, 0, 0, 0, 70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(RtcpParse, FeedbackTable) {
  struct Case {
    const char* what;
    Bytes packet;
    std::vector<Item> items;
    std::size_t transport_cc, other;
  };
  const Case cases[] = {
      {"pli", kPli, {item::KeyframeRequest{0xAABBCCDD, false}}, 0, 0},
      {"fir, two streams",
       kFir,
       {item::KeyframeRequest{0xAABBCCDD, true, 7}, item::KeyframeRequest{0x11223344, true, 8}},
       0,
       0},
      {"nack with a bitmask across the wrap", kNack, {item::Nack{0xAABBCCDD, {65535, 0, 2, 100}}}, 0, 0},
      {"transport-cc is dropped", kTransportCc, {}, 1, 0},
      {"remb is nothing for us", kRemb, {}, 0, 1},
      {"compound rr, sdes, pli, nack", cat({kReceiverReport, kSdes, kPli, kNack}),
       {item::KeyframeRequest{0xAABBCCDD, false}, item::Nack{0xAABBCCDD, {65535, 0, 2, 100}}}, 0, 2},
      {"receiver report blocks, a negative loss", kReportBlocks,
       {item::Reception{0xAABBCCDD, 0x1FFFF, 258}, item::Reception{0x11223344, 5, -2}}, 0, 0},
      {"a sender report's block, then sdes", cat({kSenderReportBlock, kSdes}), {item::Reception{0xAABBCCDD, 70, 3}}, 0, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto p = parse(k.packet);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->items.size(), k.items.size());
    for (std::size_t i = 0; i < k.items.size(); ++i) {
      if (auto* want = std::get_if<item::KeyframeRequest>(&k.items[i])) {
        auto* got = std::get_if<item::KeyframeRequest>(&p->items[i]);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->media_ssrc, want->media_ssrc);
        EXPECT_EQ(got->full_intra, want->full_intra);
        EXPECT_EQ(got->sequence, want->sequence);
      } else if (auto* rx = std::get_if<item::Reception>(&k.items[i])) {
        auto* got = std::get_if<item::Reception>(&p->items[i]);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->media_ssrc, rx->media_ssrc);
        EXPECT_EQ(got->highest, rx->highest);
        EXPECT_EQ(got->lost, rx->lost);
      } else {
        auto* got = std::get_if<item::Nack>(&p->items[i]);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->media_ssrc, std::get<item::Nack>(k.items[i]).media_ssrc);
        EXPECT_EQ(got->sequences, std::get<item::Nack>(k.items[i]).sequences);
      }
    }
    EXPECT_EQ(p->transport_cc, k.transport_cc);
    EXPECT_EQ(p->other, k.other);
  }
}

TEST(RtcpParse, RefusesMalformedPackets) {
  Bytes past_end = kPli;
  past_end[3] = 3;
  Bytes version1 = kPli;
  version1[0] = 0x41;
  Bytes bad_padding = kReceiverReport;
  bad_padding[0] |= 0x20;  // padding flag with a last byte of 1... then 0 below
  bad_padding.back() = 0;
  const Bytes short_feedback = {0x81, 206, 0, 1, 0, 0, 0, 1};
  for (const Bytes& bad : {past_end, version1, bad_padding, short_feedback, Bytes{0x80, 201},
                           cat({kPli, Bytes{0x80, 201, 0}})})
    EXPECT_FALSE(parse(bad));
}

TEST(RtcpParse, TruncatedOrCorruptedInputIsRefusedOrReadWithinBounds) {
  // Every prefix and every single-byte change of a compound packet: parse must stay within
  // the buffer (the sanitizer build checks) and refuse what no longer adds up.
  const Bytes whole = cat({kReceiverReport, kSdes, kPli, kFir, kNack, kTransportCc});
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(n));
    const bool at_boundary = n == 0 || n == 8 || n == 20 || n == 32 || n == 60 || n == 80;
    EXPECT_EQ(parse(prefix).has_value(), at_boundary && n >= 4) << n;
  }
  for (std::size_t i = 0; i < whole.size(); ++i)
    for (std::uint8_t v : {0x00, 0x7F, 0xFF}) {
      Bytes changed = whole;
      changed[i] = v;
      (void)parse(changed);
    }
}

TEST(RtcpIsRtcp, TellsRtcpFromRtp) {
  EXPECT_TRUE(is_rtcp(kPli));
  EXPECT_TRUE(is_rtcp(kReceiverReport));
  const Bytes rtp_marker_pt96 = {0x80, 0xE0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes rtp_pt111 = {0x80, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_FALSE(is_rtcp(rtp_marker_pt96));
  EXPECT_FALSE(is_rtcp(rtp_pt111));
}

TEST(RtcpSenderReport, IsAWellFormedCompoundWithTheCname) {
  for (const std::string& cname : std::vector<std::string>{"", "a", "abc", "kavro-7", std::string(255, 'c'), std::string(300, 'd')}) {
    SCOPED_TRACE(cname.size());
    SenderInfo info{0x01020304, 0x1122334455667788ull, 90000, 42, 4200};
    auto b = sender_report(info, cname);
    ASSERT_EQ(b.size() % 4, 0u);
    auto p = parse(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->other, 2u);  // SR and SDES
    EXPECT_EQ(b[1], 200);
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 28),
              (Bytes{1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 1, 0x5F, 0x90, 0, 0, 0, 42, 0, 0, 0x10, 0x68}));
    ASSERT_EQ(b[29], 202);
    const std::size_t n = std::min<std::size_t>(cname.size(), 255);
    EXPECT_EQ(b[36], 1);  // CNAME
    EXPECT_EQ(b[37], n);
    EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 38 + static_cast<long>(n)), cname.substr(0, n));
    EXPECT_EQ(b[38 + n], 0) << "the item list ends with a zero byte";
  }
}

TEST(RtcpSendHistory, ResendsEachHeldPacketOncePerRoundTripWithinTheWindow) {
  using namespace std::chrono_literals;
  const common::clock::Instant t0{5'000'000'000};
  SendHistory h(4, 1s);
  for (std::uint16_t s : {65534, 65535, 0, 1}) h.record(t0, s, Bytes{static_cast<std::uint8_t>(s & 0xFF)});
  ASSERT_TRUE(h.resend(t0, 65535, 100ms));
  EXPECT_FALSE(h.resend(t0, 65535, 100ms)) << "named twice in one NACK";
  EXPECT_FALSE(h.resend(t0 + 99ms, 65535, 100ms)) << "within the round trip";
  auto again = h.resend(t0 + 100ms, 65535, 100ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front(), 0xFF);
  EXPECT_EQ(h.resend(t0, 1, 100ms)->front(), 1);
  EXPECT_FALSE(h.resend(t0, 2, 100ms)) << "never sent";
  h.record(t0, 2, Bytes{2});  // pushes out 65534, which shared its slot
  EXPECT_FALSE(h.resend(t0, 65534, 100ms));
  EXPECT_TRUE(h.resend(t0, 2, 100ms));
  EXPECT_FALSE(h.resend(t0, 4 + 2, 100ms)) << "same slot, other sequence";
  EXPECT_TRUE(h.resend(t0 + 1s, 0, 100ms)) << "as old as the window";
  EXPECT_FALSE(h.resend(t0 + 1001ms, 1, 1ms)) << "older than the window";
}

}  // namespace
}  // namespace transport::rtc::rtcp

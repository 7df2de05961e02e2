// The composed stack against a viewer made of the same stages in the other roles (DTLS
// client, SRTP, hand-written ICE checks), all in memory with an injected clock: what the
// viewer's RTCP asks for (NACK, PLI) and the sender reports the stack writes.
#include "transport/rtc/stack.h"

#include <gtest/gtest.h>

#include <string>

#include "stack_viewer.h"

using namespace std::chrono_literals;
namespace rtc = transport::rtc;
using stack_viewer::feedback;
using stack_viewer::put16;
using stack_viewer::put32;

namespace {

struct StackFixture : ::testing::Test, stack_viewer::Pair {
  // The caller's wall clock: NTP seconds 3,900,000,000 at instant 0, moving with it.
  static std::uint64_t ntp_at(common::clock::Instant t) {
    return (std::uint64_t(3'900'000'000u) << 32) +
           std::uint64_t((static_cast<unsigned __int128>(t.ns) << 32) / 1'000'000'000u);
  }

  void SetUp() override {
    rtc::StackConfig config;
    config.ntp_clock = ntp_at;
    auto why = connect(config);
    ASSERT_TRUE(why.empty()) << why;
  }

  std::vector<std::uint8_t> unprotect_rtp(std::vector<std::uint8_t> p) {
    std::size_t n = p.size();
    p.resize(n + rtc::srtp::kMaxTrailer);
    auto r = viewer_srtp->unprotect_rtp(p, n);
    EXPECT_TRUE(r.ok());
    p.resize(r.ok() ? *r : 0);
    return p;
  }

  // Sequence numbers of the video packets the stack sent, in order.
  std::vector<std::uint16_t> sequences(const std::vector<std::vector<std::uint8_t>>& sent) {
    std::vector<std::uint16_t> seqs;
    for (const auto& p : sent) {
      auto clear = unprotect_rtp(p);
      if (clear.size() >= 12) seqs.push_back(std::uint16_t(clear[2] << 8 | clear[3]));
    }
    return seqs;
  }

  void send_rtcp(std::vector<std::uint8_t> rtcp) { EXPECT_FALSE(Pair::send_rtcp(std::move(rtcp))); }
};

}  // namespace

// The answer takes the DTLS role the offer leaves to it (RFC 8842): a viewer that will only
// be the server gets "active" and the stack's ClientHello; every other offer gets
// "passive". Each pair must come up with SRTP keys both ways.
TEST(StackDtlsRole, AnswerTakesTheRoleTheOfferLeaves) {
  struct Case {
    const char* offered;
    const char* answered;
  };
  for (const Case c : {Case{"actpass", "a=setup:passive"}, Case{"active", "a=setup:passive"},
                       Case{"passive", "a=setup:active"}}) {
    SCOPED_TRACE(c.offered);
    std::string offer = kAiortcOffer;
    for (std::size_t at = 0; (at = offer.find("a=setup:actpass", at)) != std::string::npos; at += 8)
      offer.replace(at + 8, 7, c.offered);
    stack_viewer::Pair pair;
    auto why = pair.connect({}, offer);
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_NE(pair.answer.find(c.answered), std::string::npos);
    EXPECT_EQ(pair.answer.find(std::string(c.answered) == "a=setup:active" ? "a=setup:passive" : "a=setup:active"),
              std::string::npos);
    ASSERT_TRUE(pair.viewer_dtls->srtp_keying());
    EXPECT_TRUE(pair.stack->media_ready());
  }
}

TEST_F(StackFixture, NackResendsTheLostPacketAndPliAsksForAKeyFrame) {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 0, 1, 0x65};
  au.resize(au.size() + 5000, 0xab);  // a slice that needs several FU-A packets
  ASSERT_TRUE(stack->write_video(now, au, 0).ok());
  auto sent = exchange();
  ASSERT_GE(sent.size(), 4u);
  auto seqs = sequences(sent);
  // Generic NACK for the second packet and the fourth (PID + bitmask).
  std::vector<std::uint8_t> fci;
  put16(fci, seqs[1]);
  put16(fci, 0x0002);
  auto nack = feedback(1, 205, video_ssrc, fci);
  send_rtcp(nack);
  auto resent = exchange();
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0], sent[1]);  // the packet as first sent, protection included
  EXPECT_EQ(resent[1], sent[3]);

  send_rtcp(feedback(1, 206, video_ssrc, {}));
  exchange();
  bool asked = false;
  for (const auto& e : events) asked |= std::holds_alternative<rtc::stack_event::KeyframeRequest>(e);
  EXPECT_TRUE(asked);
}

TEST_F(StackFixture, SenderReportsTellTheMediaTimeAtTheirNtpInstantAndCountPayloadOctets) {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x65, 1, 2, 3};  // one packet, 4 payload bytes
  ASSERT_TRUE(stack->write_video(now, au, 90000).ok());
  exchange();
  now += 1250ms;
  stack->handle_timeout(now);
  auto out = exchange();
  std::vector<std::uint8_t> sr;
  for (auto& p : out)
    if (p[1] == 200) sr = p;
  ASSERT_FALSE(sr.empty());
  std::size_t n = sr.size();
  sr.resize(n + rtc::srtp::kMaxTrailer);
  auto r = viewer_srtp->unprotect_rtcp(sr, n);
  ASSERT_TRUE(r.ok());
  auto get32 = [&](std::size_t at) {
    return std::uint32_t(sr[at]) << 24 | std::uint32_t(sr[at + 1]) << 16 | std::uint32_t(sr[at + 2]) << 8 | sr[at + 3];
  };
  EXPECT_EQ(get32(4), video_ssrc);
  EXPECT_EQ(std::uint64_t(get32(8)) << 32 | get32(12), ntp_at(now)) << "the caller's clock at the report";
  EXPECT_EQ(get32(16), 90000u + 112500u) << "the last frame's time carried on 1.25 s at 90 kHz";
  EXPECT_EQ(get32(20), 1u);
  EXPECT_EQ(get32(24), 4u) << "payload octets only";
  // Not again within the second.
  now += 500ms;
  stack->handle_timeout(now);
  for (auto& p : exchange()) EXPECT_NE(p[1], 200);
}

TEST_F(StackFixture, HostileNackResendsEachHeldPacketOncePerRoundTrip) {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x65};
  au.resize(au.size() + 5000, 0xab);
  ASSERT_TRUE(stack->write_video(now, au, 0).ok());
  auto sent = exchange();
  auto seqs = sequences(sent);
  ASSERT_GE(seqs.size(), 4u);
  // 1,092 bytes: 270 entries, each naming the first packet and the 16 after it.
  std::vector<std::uint8_t> fci;
  for (int i = 0; i < 270; ++i) {
    put16(fci, seqs[0]);
    put16(fci, 0xFFFF);
  }
  const auto nack = feedback(1, 205, video_ssrc, fci);
  ASSERT_EQ(nack.size(), 1092u);
  send_rtcp(nack);
  auto resent = exchange();
  EXPECT_EQ(resent, sent) << "each held packet once";
  for (const auto& t : media) EXPECT_TRUE(t.resend) << "marked for the pacer";
  now += 50ms;
  send_rtcp(nack);
  EXPECT_TRUE(exchange().empty()) << "within the round trip";
  now += 100ms;
  send_rtcp(nack);
  EXPECT_EQ(exchange().size(), sent.size()) << "a round trip later";
  // Older than the history window: not sent again.
  now += 1s;
  send_rtcp(nack);
  EXPECT_TRUE(exchange().empty());
}

TEST_F(StackFixture, KeyFrameRequestsForOurStreamAreDeduplicatedAndCoalesced) {
  stack->set_frame_interval(33ms);
  auto fir = [&](std::uint32_t ssrc, std::uint8_t seq) {
    std::vector<std::uint8_t> entry;
    put32(entry, ssrc);
    entry.insert(entry.end(), {seq, 0, 0, 0});
    return feedback(4, 206, 0, entry);
  };
  struct Step {
    const char* what;
    common::clock::Duration after;
    std::vector<std::uint8_t> packet;
    int requests;
  } steps[] = {
      {"pli for another stream", 0ms, feedback(1, 206, video_ssrc ^ 1, {}), 0},
      {"fir for another stream", 0ms, fir(video_ssrc ^ 1, 1), 0},
      {"pli", 0ms, feedback(1, 206, video_ssrc, {}), 1},
      {"pli within the frame interval", 20ms, feedback(1, 206, video_ssrc, {}), 0},
      {"fir within the frame interval", 10ms, fir(video_ssrc, 5), 0},
      {"pli a frame interval later", 40ms, feedback(1, 206, video_ssrc, {}), 1},
      {"fir 5 repeated", 40ms, fir(video_ssrc, 5), 0},
      {"fir 6", 40ms, fir(video_ssrc, 6), 1},
      {"fir 6 repeated", 40ms, fir(video_ssrc, 6), 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    now += step.after;
    events.clear();
    send_rtcp(step.packet);
    exchange();
    int requests = 0;
    for (const auto& e : events) requests += std::holds_alternative<rtc::stack_event::KeyframeRequest>(e);
    EXPECT_EQ(requests, step.requests);
  }
}

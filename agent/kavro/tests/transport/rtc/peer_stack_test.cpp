// The composed stack against a viewer made of the same stages in the other roles (DTLS
// client, SRTP, hand-written ICE checks), all in memory with an injected clock: what the
// viewer's RTCP asks for (NACK, PLI) and the sender reports the stack writes.
#include "transport/rtc/stack.h"

#include <gtest/gtest.h>

#include <string>

#include "sdp_offers.h"

using namespace std::chrono_literals;
namespace rtc = transport::rtc;
using rtc::Addr;

namespace {

const Addr kHost = *Addr::parse_ip("198.51.100.1", 40000);
const Addr kViewer = *Addr::parse_ip("203.0.113.7", 50000);

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, std::uint16_t(v >> 16));
  put16(b, std::uint16_t(v));
}

struct StackFixture : ::testing::Test {
  common::clock::Instant now{5'000'000'000};
  std::unique_ptr<rtc::Stack> stack;
  std::optional<rtc::dtls::Endpoint> viewer_dtls;
  std::optional<rtc::srtp::Session> viewer_srtp;
  std::uint32_t video_ssrc = 0;
  std::vector<rtc::StackEvent> events;

  void SetUp() override {
    auto s = rtc::Stack::create({}, now);
    ASSERT_TRUE(s.ok()) << s.error();
    stack = std::move(s.value());
    auto cert = rtc::dtls::Certificate::generate();
    ASSERT_TRUE(cert.ok());
    // The captured offer, its fingerprint replaced by this viewer's certificate's.
    std::string offer = kAiortcOffer;
    for (std::size_t at = 0; (at = offer.find("a=fingerprint:", at)) != std::string::npos;) {
      std::size_t end = offer.find('\n', at);
      std::string line = "a=fingerprint:" + cert->fingerprint();
      offer.replace(at, (end == std::string::npos ? offer.size() : end) - at, line);
      at += line.size();
    }
    auto parsed = rtc::sdp::parse_offer(offer);
    ASSERT_TRUE(parsed.ok());
    ASSERT_TRUE(stack->add_local_candidate(rtc::ice::Candidate::local(rtc::ice::CandidateType::Host, kHost, kHost)));
    auto answer = stack->accept_offer(now, *parsed);
    ASSERT_TRUE(answer.ok()) << answer.error();
    std::size_t at = answer->find("a=ssrc:");  // the video section's comes first
    ASSERT_NE(at, std::string::npos);
    video_ssrc = std::uint32_t(std::stoul(answer->substr(at + 7)));

    // ICE: the viewer (controlling) checks and nominates; the stack checks back.
    rtc::stun::Message check;
    check.txid = {1};
    check.username = stack->ice().local_credentials().ufrag + ":" + parsed->ice_ufrag;
    check.priority = 1;
    check.use_candidate = true;
    check.ice_controlling = 1;
    stack->handle_datagram(now, kViewer, kHost, rtc::stun::build(check, stack->ice().local_credentials().pwd));
    stack->handle_timeout(now);
    while (auto t = stack->poll_transmit()) {
      auto req = rtc::stun::parse(t->bytes);
      if (!req || req->cls != rtc::stun::Class::Request || !(t->destination == kViewer)) continue;
      rtc::stun::Message ok;
      ok.cls = rtc::stun::Class::Success;
      ok.txid = req->txid;
      ok.xor_mapped = kHost;
      stack->handle_datagram(now, kViewer, kHost, rtc::stun::build(ok, parsed->ice_pwd));
    }
    ASSERT_TRUE(stack->ice().selected());

    rtc::dtls::Config cfg;
    cfg.role = rtc::dtls::Role::Client;
    cfg.certificate = *cert;
    cfg.remote_fingerprints = {stack->local_fingerprint()};
    auto ep = rtc::dtls::Endpoint::create(std::move(cfg));
    ASSERT_TRUE(ep.ok()) << ep.error();
    viewer_dtls.emplace(std::move(ep.value()));
    viewer_dtls->start(now);
    for (int round = 0; round < 50 && !viewer_srtp; ++round) {
      exchange();
      while (auto e = viewer_dtls->poll_event())
        if (std::holds_alternative<rtc::dtls::event::Connected>(*e)) {
          auto s = rtc::srtp::Session::create(*viewer_dtls->srtp_keying());
          ASSERT_TRUE(s.ok());
          viewer_srtp.emplace(std::move(s.value()));
        }
    }
    ASSERT_TRUE(viewer_srtp);
    exchange();
    ASSERT_TRUE(stack->media_ready());
  }

  // Moves datagrams both ways until neither side has more; returns the stack's non-DTLS ones.
  std::vector<std::vector<std::uint8_t>> exchange() {
    std::vector<std::vector<std::uint8_t>> media;
    for (bool any = true; any;) {
      any = false;
      while (auto d = viewer_dtls->poll_datagram()) {
        any = true;
        stack->handle_datagram(now, kViewer, kHost, *d);
      }
      while (auto t = stack->poll_transmit()) {
        any = true;
        if (t->bytes[0] >= 20 && t->bytes[0] <= 63)
          viewer_dtls->handle_datagram(now, t->bytes);
        else if (t->bytes[0] >= 128)
          media.push_back(t->bytes);
      }
      while (auto e = stack->poll_event()) events.push_back(std::move(*e));
    }
    return media;
  }

  std::vector<std::uint8_t> unprotect_rtp(std::vector<std::uint8_t> p) {
    std::size_t n = p.size();
    p.resize(n + rtc::srtp::kMaxTrailer);
    auto r = viewer_srtp->unprotect_rtp(p, n);
    EXPECT_TRUE(r.ok());
    p.resize(r.ok() ? *r : 0);
    return p;
  }

  void send_rtcp(std::vector<std::uint8_t> rtcp) {
    std::size_t n = rtcp.size();
    rtcp.resize(n + rtc::srtp::kMaxTrailer);
    auto r = viewer_srtp->protect_rtcp(rtcp, n);
    ASSERT_TRUE(r.ok());
    rtcp.resize(*r);
    EXPECT_FALSE(stack->handle_datagram(now, kViewer, kHost, rtcp));
  }
};

}  // namespace

TEST_F(StackFixture, NackResendsTheLostPacketAndPliAsksForAKeyFrame) {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 0, 1, 0x65};
  au.resize(au.size() + 5000, 0xab);  // a slice that needs several FU-A packets
  ASSERT_TRUE(stack->write_video(now, au, 0).ok());
  auto sent = exchange();
  ASSERT_GE(sent.size(), 4u);
  std::vector<std::uint16_t> seqs;
  for (const auto& p : sent) {
    auto clear = unprotect_rtp(p);
    ASSERT_GE(clear.size(), 12u);
    seqs.push_back(std::uint16_t(clear[2] << 8 | clear[3]));
  }
  // Generic NACK for the second packet and the fourth (PID + bitmask).
  std::vector<std::uint8_t> nack = {0x81, 205};
  put16(nack, 3);
  put32(nack, 0x1234);
  put32(nack, video_ssrc);
  put16(nack, seqs[1]);
  put16(nack, 0x0002);
  send_rtcp(nack);
  auto resent = exchange();
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0], sent[1]);  // the packet as first sent, protection included
  EXPECT_EQ(resent[1], sent[3]);

  std::vector<std::uint8_t> pli = {0x81, 206};
  put16(pli, 2);
  put32(pli, 0x1234);
  put32(pli, video_ssrc);
  send_rtcp(pli);
  exchange();
  bool asked = false;
  for (const auto& e : events) asked |= std::holds_alternative<rtc::stack_event::KeyframeRequest>(e);
  EXPECT_TRUE(asked);
}

TEST_F(StackFixture, SenderReportsOnceASecondWithTheLastRtpTime) {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x65, 1, 2, 3};
  ASSERT_TRUE(stack->write_video(now, au, 90000).ok());
  exchange();
  now += 1s;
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
  EXPECT_EQ((std::uint32_t(sr[4]) << 24 | sr[5] << 16 | sr[6] << 8 | sr[7]), video_ssrc);
  EXPECT_EQ((std::uint32_t(sr[16]) << 24 | sr[17] << 16 | sr[18] << 8 | sr[19]), 90000u);
  // Not again within the second.
  now += 500ms;
  stack->handle_timeout(now);
  for (auto& p : exchange()) EXPECT_NE(p[1], 200);
}

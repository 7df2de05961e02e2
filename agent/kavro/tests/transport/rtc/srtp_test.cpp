#include "transport/rtc/srtp.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>

#include "transport/rtc/dtls.h"
#include "transport/rtc/rtcp.h"

namespace transport::rtc::srtp {
namespace {

// Keys as a real handshake exports them: client and server keying of one DTLS session.
std::pair<dtls::SrtpKeying, dtls::SrtpKeying> handshake(dtls::SrtpProfile profile) {
  auto ca = dtls::Certificate::generate().value();
  auto sa = dtls::Certificate::generate().value();
  dtls::Config c{dtls::Role::Client, ca, {sa.fingerprint()}, {profile}};
  dtls::Config s{dtls::Role::Server, sa, {ca.fingerprint()}};
  auto client = dtls::Endpoint::create(c).value();
  auto server = dtls::Endpoint::create(s).value();
  dtls::Instant now{1};
  client.start(now);
  for (int i = 0; i < 10; ++i) {
    while (auto d = client.poll_datagram()) server.handle_datagram(now, *d);
    while (auto d = server.poll_datagram()) client.handle_datagram(now, *d);
  }
  EXPECT_EQ(client.state(), dtls::State::Connected);
  return {*client.srtp_keying(), *server.srtp_keying()};
}

std::vector<std::uint8_t> rtp_packet(std::uint16_t seq, std::size_t payload) {
  std::vector<std::uint8_t> p(12 + payload + kMaxTrailer, 0);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;
  for (std::size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<std::uint8_t>(i * 3 + seq);
  return p;
}

TEST(SrtpSession, RoundTripsBetweenBothEndsOfTheHandshake) {
  for (auto profile : {dtls::SrtpProfile::AeadAes128Gcm, dtls::SrtpProfile::AeadAes256Gcm,
                       dtls::SrtpProfile::Aes128CmSha1_80, dtls::SrtpProfile::Aes128CmSha1_32}) {
    SCOPED_TRACE(static_cast<int>(profile));
    auto [client_keys, server_keys] = handshake(profile);
    ASSERT_EQ(client_keys.profile, profile);
    auto host = Session::create(server_keys);
    auto viewer = Session::create(client_keys);
    ASSERT_TRUE(host.ok()) << host.error();
    ASSERT_TRUE(viewer.ok()) << viewer.error();

    // RTP host -> viewer, two packets, the second resent as a NACK answer would be.
    for (std::uint16_t seq : {std::uint16_t{65535}, std::uint16_t{0}}) {
      auto clear = rtp_packet(seq, 1000);
      auto wire = clear;
      auto n = host->protect_rtp(wire, 1012);
      ASSERT_TRUE(n.ok()) << n.error();
      EXPECT_GT(*n, 1012u);
      EXPECT_NE(std::vector(wire.begin() + 12, wire.begin() + 1012), std::vector(clear.begin() + 12, clear.begin() + 1012));
      auto m = viewer->unprotect_rtp(wire, *n);
      ASSERT_TRUE(m.ok()) << m.error();
      ASSERT_EQ(*m, 1012u);
      EXPECT_TRUE(std::equal(clear.begin(), clear.begin() + 1012, wire.begin()));
    }
    auto again = rtp_packet(0, 1000);
    EXPECT_TRUE(host->protect_rtp(again, 1012).ok()) << "a resent sequence number is protected again";

    // RTCP both ways: a sender report out, a PLI in.
    auto sr = rtcp::sender_report({0x12345678, 1ull << 32, 90000, 10, 10000}, "kavro");
    std::vector<std::uint8_t> buf(sr.size() + kMaxTrailer);
    std::copy(sr.begin(), sr.end(), buf.begin());
    auto n = host->protect_rtcp(buf, sr.size());
    ASSERT_TRUE(n.ok());
    auto m = viewer->unprotect_rtcp(buf, *n);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(std::vector(buf.begin(), buf.begin() + static_cast<long>(*m)), sr);

    std::vector<std::uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78};
    pli.resize(pli.size() + kMaxTrailer);
    n = viewer->protect_rtcp(pli, 12);
    ASSERT_TRUE(n.ok());
    auto tampered = pli;
    tampered[5] ^= 1;
    EXPECT_FALSE(host->unprotect_rtcp(tampered, *n).ok()) << "a changed byte fails authentication";
    m = host->unprotect_rtcp(pli, *n);
    ASSERT_TRUE(m.ok()) << m.error();
    auto parsed = rtcp::parse(std::span(pli.data(), *m));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->items.size(), 1u);
    EXPECT_FALSE(host->unprotect_rtcp(pli, *n).ok()) << "the same SRTCP packet twice is a replay";
  }
}

TEST(SrtpSession, KeysOfOneDirectionDoNotOpenTheOther) {
  auto [client_keys, server_keys] = handshake(dtls::SrtpProfile::AeadAes128Gcm);
  auto host = Session::create(server_keys).value();
  auto other_host = Session::create(server_keys).value();
  auto wire = rtp_packet(7, 100);
  auto n = host.protect_rtp(wire, 112);
  ASSERT_TRUE(n.ok());
  // A session keyed like the sender opens only what the viewer sends, not the sender's own.
  EXPECT_FALSE(other_host.unprotect_rtp(wire, *n).ok());
}

TEST(SrtpSession, RefusesBadKeysAndShortBuffers) {
  auto [client_keys, server_keys] = handshake(dtls::SrtpProfile::AeadAes128Gcm);
  dtls::SrtpKeying wrong = client_keys;
  wrong.profile = dtls::SrtpProfile::Aes128CmSha1_80;  // 30-byte keys expected, 28 given
  EXPECT_FALSE(Session::create(wrong).ok());
  auto s = Session::create(client_keys).value();
  auto p = rtp_packet(1, 10);
  EXPECT_FALSE(s.protect_rtp(std::span(p.data(), 22 + kMaxTrailer - 1), 22).ok());
  EXPECT_FALSE(s.protect_rtp(p, p.size() + 1).ok());
}

// Outgoing RTP is sealed without the SRTP library; the bytes must be the library's own for
// the same keys, under every profile: resends, sequence wrap, a first sequence number past
// the middle, two streams, CSRCs, a header extension, padding and an empty payload.
TEST(SrtpSession, SealsRtpByteForByteAsTheSrtpLibrary) {
  struct Packet {
    std::uint32_t ssrc;
    std::uint16_t seq;
    std::size_t payload;
    std::uint8_t csrcs = 0;
    std::uint16_t ext_words = 0;  // 0: no extension
    bool padding = false;
  };
  const std::vector<Packet> packets = {
      {0x12345678, 65530, 1000}, {0x12345678, 65531, 1200}, {0xCAFEF00D, 40000, 160},
      {0x12345678, 65535, 1200, 2}, {0x12345678, 0, 900, 0, 3}, {0x12345678, 65531, 1200},  // a resend
      {0xCAFEF00D, 40001, 0},     {0x12345678, 1, 300, 15, 1, true}, {0x12345678, 2, 1},
      {0xCAFEF00D, 39990, 160},   {0x12345678, 40000, 50},  // behind the window: refused
      {0x12345678, 30000, 50},    // a jump forward
      {0x12345678, 7, 50},        {0x12345678, 65000, 20},  // then behind it, then the next rollover
  };
  for (auto profile : {dtls::SrtpProfile::AeadAes128Gcm, dtls::SrtpProfile::AeadAes256Gcm,
                       dtls::SrtpProfile::Aes128CmSha1_80, dtls::SrtpProfile::Aes128CmSha1_32}) {
    SCOPED_TRACE(static_cast<int>(profile));
    auto [client_keys, server_keys] = handshake(profile);
    auto ours = Session::create(server_keys).value();
    auto viewer = Session::create(client_keys).value();
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    switch (profile) {
      case dtls::SrtpProfile::AeadAes128Gcm: srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp); break;
      case dtls::SrtpProfile::AeadAes256Gcm: srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp); break;
      case dtls::SrtpProfile::Aes128CmSha1_80: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp); break;
      case dtls::SrtpProfile::Aes128CmSha1_32: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp); break;
    }
    policy.rtcp = policy.rtp;
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = const_cast<unsigned char*>(server_keys.local.data());
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    srtp_t library = nullptr;
    ASSERT_EQ(srtp_create(&library, &policy), srtp_err_status_ok);
    for (const auto& k : packets) {
      SCOPED_TRACE(k.seq);
      std::vector<std::uint8_t> p(12 + 4 * k.csrcs + (k.ext_words ? 4 + 4 * k.ext_words : 0));
      p[0] = std::uint8_t(0x80 | k.csrcs | (k.ext_words ? 0x10 : 0) | (k.padding ? 0x20 : 0));
      p[1] = 0x80 | 102;
      p[2] = std::uint8_t(k.seq >> 8), p[3] = std::uint8_t(k.seq);
      for (int i = 0; i < 4; ++i) p[8 + i] = std::uint8_t(k.ssrc >> (24 - 8 * i));
      for (std::size_t i = 12; i < p.size(); ++i) p[i] = std::uint8_t(i * 7);
      if (k.ext_words) {
        const std::size_t at = 12 + 4 * k.csrcs;
        p[at] = 0xBE, p[at + 1] = 0xDE, p[at + 2] = 0, p[at + 3] = std::uint8_t(k.ext_words);
      }
      for (std::size_t i = 0; i < k.payload; ++i) p.push_back(std::uint8_t(i + k.seq));
      if (k.padding) p.insert(p.end(), {0, 0, 3});
      const std::size_t n = p.size();
      p.resize(n + kMaxTrailer);
      auto theirs = p;
      auto sealed = ours.protect_rtp(p, n);
      int len = static_cast<int>(n);
      const bool library_sealed = srtp_protect(library, theirs.data(), &len) == srtp_err_status_ok;
      ASSERT_EQ(sealed.ok(), library_sealed);
      if (!sealed.ok()) continue;
      ASSERT_EQ(*sealed, std::size_t(len));
      EXPECT_EQ(std::vector(p.begin(), p.begin() + len), std::vector(theirs.begin(), theirs.begin() + len));
      auto opened = viewer.unprotect_rtp(p, *sealed);
      EXPECT_TRUE(opened.ok() || k.seq == 65531) << opened.error();  // a resend is a replay to the viewer
    }
    srtp_dealloc(library);
  }
}

}  // namespace
}  // namespace transport::rtc::srtp

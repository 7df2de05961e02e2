#include "transport/rtc/sdp.h"

#include <gtest/gtest.h>

#include "sdp_offers.h"

namespace sdp = transport::rtc::sdp;

namespace {

std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

sdp::AnswerParams params(bool h264 = true) {
  sdp::AnswerParams p;
  p.ice_ufrag = "hostufrg";
  p.ice_pwd = "hostpasswordhostpassword";
  p.fingerprint = "sha-256 AA:BB";
  p.h264 = h264;
  p.video_ssrc = 1111;
  p.audio_ssrc = 2222;
  p.candidates = {"candidate:1 1 udp 2130706431 198.51.100.1 40000 typ host"};
  return p;
}

bool has_line(const std::string& text, const std::string& line) {
  return text.find(line + "\r\n") != std::string::npos;
}

}  // namespace

TEST(Sdp, ParsesTheOffersOfBothViewers) {
  struct Case {
    const char* name;
    const char* offer;
    const char* ufrag;
    std::uint8_t h264_pt;
    std::uint8_t opus_pt;
    bool legacy_sctp;
  } cases[] = {
      {"chromium", kChromiumOffer, "BrET", 108, 111, false},
      {"aiortc", kAiortcOffer, "OTnZ", 101, 96, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& text : {std::string(c.offer), crlf(c.offer)}) {
      auto o = sdp::parse_offer(text);
      ASSERT_TRUE(o.ok()) << o.error();
      EXPECT_EQ(o->bundle, (std::vector<std::string>{"0", "1", "2"}));
      ASSERT_EQ(o->media.size(), 3u);
      EXPECT_EQ(o->ice_ufrag, c.ufrag);  // the first bundled section's, not a later one's
      EXPECT_TRUE(o->fingerprint.starts_with("sha-256 "));
      EXPECT_EQ(o->media[0].direction, "recvonly");
      EXPECT_EQ(sdp::pick_video_payload(o->media[0], true), c.h264_pt);
      EXPECT_EQ(sdp::pick_video_payload(o->media[0], false), std::nullopt);
      EXPECT_EQ(sdp::pick_opus_payload(o->media[1]), c.opus_pt);
      EXPECT_EQ(o->media[2].legacy_sctp, c.legacy_sctp);
      EXPECT_EQ(o->media[2].sctp_port, 5000);
      EXPECT_FALSE(o->media[0].candidates.empty());
    }
  }
}

TEST(Sdp, AnswersChromiumWithItsExtensionIdsAndTheSctpSection) {
  auto o = sdp::parse_offer(kChromiumOffer);
  ASSERT_TRUE(o.ok());
  auto a = sdp::render_answer(*o, params());
  const auto& t = a.text;
  EXPECT_TRUE(has_line(t, "a=group:BUNDLE 0 1 2"));
  EXPECT_TRUE(has_line(t, "m=video 9 UDP/TLS/RTP/SAVPF 108"));
  EXPECT_TRUE(has_line(t, "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"));
  EXPECT_TRUE(has_line(t, "a=rtcp-fb:108 nack pli"));
  EXPECT_TRUE(has_line(t, "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid"));
  EXPECT_TRUE(has_line(t, "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"));
  EXPECT_FALSE(has_line(t, "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"));
  EXPECT_TRUE(has_line(t, "a=extmap:14 urn:ietf:params:rtp-hdrext:ssrc-audio-level"));
  EXPECT_TRUE(has_line(t, "m=audio 9 UDP/TLS/RTP/SAVPF 111"));
  EXPECT_TRUE(has_line(t, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"));
  EXPECT_TRUE(has_line(t, "a=sctp-port:5000"));
  EXPECT_TRUE(has_line(t, "a=setup:passive"));
  EXPECT_TRUE(has_line(t, "a=sendonly"));
  EXPECT_TRUE(has_line(t, "a=ssrc:1111 cname:kavro"));
  EXPECT_TRUE(has_line(t, "a=candidate:1 1 udp 2130706431 198.51.100.1 40000 typ host"));
  EXPECT_EQ(a.negotiated.video_mid, "0");
  EXPECT_EQ(a.negotiated.video_pt, 108);
  EXPECT_EQ(a.negotiated.audio_pt, 111);
  EXPECT_EQ(a.negotiated.data_mid, "2");
  EXPECT_EQ(a.negotiated.remote_max_message_size, 262144u);

  // The answer reads back with our own parser: one ufrag, the chosen payloads only.
  auto back = sdp::parse_offer(t);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->ice_ufrag, "hostufrg");
  EXPECT_EQ(back->media[0].payloads.size(), 1u);
}

TEST(Sdp, AnswerNamesTheEncodersH264StreamOnAPayloadThatDecodesIt) {
  struct Case {
    const char* what;
    const char* offer;
    const char* stream;  // profile-level-id of the encoder's SPS
    std::uint8_t pt;
    const char* fmtp;
  } cases[] = {
      {"main 3.0 to chromium: its main line", kChromiumOffer, "4d401e", 116,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d401e"},
      {"constrained baseline 4.0 to chromium: its constrained baseline line", kChromiumOffer, "42c028", 108,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42c028"},
      {"not known: the viewer's own line", kChromiumOffer, "", 108,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = sdp::parse_offer(c.offer);
    ASSERT_TRUE(o.ok());
    auto p = params();
    p.h264_profile_level_id = c.stream;
    auto a = sdp::render_answer(*o, p);
    EXPECT_EQ(a.negotiated.video_pt, c.pt);
    EXPECT_TRUE(has_line(a.text, "a=fmtp:" + std::to_string(c.pt) + " " + c.fmtp)) << a.text;
  }
  // The profile-level-id of a sequence parameter set: the three bytes after its header.
  const std::vector<std::uint8_t> sps = {0x67, 0x4d, 0x40, 0x1e, 0xab};
  EXPECT_EQ(sdp::h264_profile_level_id(sps), "4d401e");
  EXPECT_EQ(sdp::h264_profile_level_id(std::vector<std::uint8_t>{0x68, 0x4d, 0x40, 0x1e}), std::nullopt);
  EXPECT_EQ(sdp::h264_profile_level_id(std::vector<std::uint8_t>{0x67, 0x4d, 0x40}), std::nullopt);
}

TEST(Sdp, AnswersTheLegacySctpFormAndRemapsOpus) {
  auto o = sdp::parse_offer(kAiortcOffer);
  ASSERT_TRUE(o.ok());
  auto a = sdp::render_answer(*o, params());
  EXPECT_TRUE(has_line(a.text, "m=application 9 DTLS/SCTP 5000"));
  EXPECT_TRUE(has_line(a.text, "a=sctpmap:5000 webrtc-datachannel 1024"));
  EXPECT_TRUE(has_line(a.text, "m=audio 9 UDP/TLS/RTP/SAVPF 96"));
  EXPECT_TRUE(has_line(a.text, "a=rtpmap:96 opus/48000/2"));
  EXPECT_EQ(a.negotiated.audio_pt, 96);
  EXPECT_EQ(a.negotiated.remote_max_message_size, 65536u);
}

TEST(Sdp, RejectsVideoWithoutTheCodecAndKeepsItOutOfTheBundle) {
  auto o = sdp::parse_offer(kChromiumOffer);
  ASSERT_TRUE(o.ok());
  auto a = sdp::render_answer(*o, params(/*h264=*/false));
  EXPECT_TRUE(a.text.find("m=video 0 UDP/TLS/RTP/SAVPF 96 97") != std::string::npos);
  EXPECT_TRUE(has_line(a.text, "a=group:BUNDLE 1 2"));
  EXPECT_FALSE(a.negotiated.video_mid);

  std::string h265 =
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=group:BUNDLE v\na=ice-ufrag:abcd\n"
      "a=ice-pwd:abcdefghijklmnopqrstuv\na=fingerprint:sha-256 00:11\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 45 49\na=mid:v\na=recvonly\na=rtpmap:45 H264/90000\n"
      "a=fmtp:45 packetization-mode=1\na=rtpmap:49 H265/90000\n";
  auto o2 = sdp::parse_offer(h265);
  ASSERT_TRUE(o2.ok()) << o2.error();  // session-level credentials serve when sections have none
  auto a2 = sdp::render_answer(*o2, params(false));
  EXPECT_TRUE(has_line(a2.text, "a=rtpmap:49 H265/90000"));
  EXPECT_EQ(a2.negotiated.video_pt, 49);
}

TEST(Sdp, RefusesOffersItCannotAnswer) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"v=0\ns=-\n", "the offer has no media sections"},
      {"v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=fingerprint:sha-256 00\n",
       "the offer has no ice credentials"},
      {"v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=ice-ufrag:abcd\na=ice-pwd:x\n",
       "the offer has no dtls fingerprint"},
      {"v=0\nthis is not sdp\n", "line 2 is not type=value"},
      {"v=0\nm=video\n", "line 2: bad media line"},
  };
  for (const auto& c : cases) {
    auto r = sdp::parse_offer(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().kind, transport::rtc::ErrorKind::Offer);
  }
}

TEST(Sdp, MediaFormats) {
  EXPECT_EQ(sdp::media_formats("m=video 9 UDP/TLS/RTP/SAVPF 96 97"), "96 97");
  EXPECT_EQ(sdp::media_formats("m=video 9 UDP/TLS/RTP/SAVPF  96 97  "), "96 97");
  EXPECT_EQ(sdp::media_formats("m=application 9 UDP/DTLS/SCTP"), "");
  EXPECT_EQ(sdp::media_formats("m=x"), "");
}

TEST(Sdp, FillsEmptyAnswerFormatsFromTheOffer) {
  const std::string offer = "v=0\r\nm=video 9 RTP 96 97\r\n\r\nm=application 9 SCTP\r\nm=audio 9 RTP 111\r\n";
  struct Case {
    std::string answer, expected;
  } cases[] = {
      // Empty lists take the offer's, or "0" when the offer has none; endings are kept.
      {"v=0\r\nm=video 9 RTP\r\nm=application 9 SCTP \n", "v=0\r\nm=video 9 RTP 96 97\r\nm=application 9 SCTP 0\n"},
      // Lines with formats are untouched.
      {"m=video 9 RTP 100\r\nm=application 9 SCTP x\r\n", "m=video 9 RTP 100\r\nm=application 9 SCTP x\r\n"},
      // More answer media lines than offer ones: the extra empty line gets "0".
      {"m=a 9 P\nm=b 9 P\nm=c 9 P\nm=d 9 P", "m=a 9 P 96 97\nm=b 9 P 0\nm=c 9 P 111\nm=d 9 P 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp::fill_empty_formats(c.answer, offer), c.expected);
}

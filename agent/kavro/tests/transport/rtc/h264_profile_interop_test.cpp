// The answer's H.264 "profile-level-id" against the stream the streamer's own encoder
// makes, as an independent reader (ffprobe) sees it after packetising, protection and
// reassembly on the viewer's side.
#include <gtest/gtest.h>

#include <cstring>

#include "encode/videotoolbox/vt_encoder.h"
#include "platform/media_clock.h"
#include "rtp_depacketize.h"
#include "stack_viewer.h"
#include "support.h"

namespace {

namespace rtc = transport::rtc;
using namespace std::chrono_literals;

// ffprobe's name of an H.264 profile from a profile-level-id's first two bytes.
std::string profile_name(unsigned idc, unsigned iop) {
  if (idc == 0x42) return (iop & 0x40) ? "Constrained Baseline" : "Baseline";
  if (idc == 0x4d) return "Main";
  if (idc == 0x64) return "High";
  return "other";
}

TEST(H264ProfileInterop, TheAnswerNamesTheProfileAndLevelOfTheEncodersStream) {
  struct Case {
    std::uint32_t width, height, fps, bitrate;
  } cases[] = {{320, 240, 30, 300'000}, {1280, 720, 30, 2'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto enc = encode::videotoolbox::create(encode::EncoderParams{c.width, c.height, c.fps, c.bitrate,
                                                                  encode::Codec::H264});
    ASSERT_TRUE(enc) << enc.error().message();
    platform::PixelBufferPool pool{platform::PixelFormat::NV12, c.width, c.height};
    const std::int64_t t0 = platform::macos::clock::now_ticks();
    std::vector<encode::EncodedFrame> frames;
    for (std::uint32_t i = 0; i < 8; ++i) {
      capture::Frame f{pool.get(), t0 + std::int64_t(i) * 33'333'333, c.width, c.height};
      enctest::paint(f.buffer, i);
      auto out = (*enc)->encode(f, i == 0);
      ASSERT_TRUE(out.ok()) << out.error().message;
      if (*out) frames.push_back(std::move(**out));
    }
    ASSERT_FALSE(frames.empty());
    std::optional<std::string> stream;
    for (const auto& u : enctest::split_annexb(frames[0].data))
      if (!stream) stream = rtc::sdp::h264_profile_level_id(u);
    ASSERT_TRUE(stream) << "no sequence parameter set in front of the first frame";

    stack_viewer::Pair pair;
    rtc::StackConfig config;
    config.h264_profile_level_id = *stream;
    auto why = pair.connect(config, kChromiumOffer);
    ASSERT_TRUE(why.empty()) << why;
    const auto pt = pair.stack->negotiated().video_pt;
    ASSERT_TRUE(pt);
    const std::string fmtp = "a=fmtp:" + std::to_string(*pt) + " ";
    const auto line = pair.answer.find(fmtp);
    ASSERT_NE(line, std::string::npos);
    const auto eol = pair.answer.find('\r', line);
    const std::string params = pair.answer.substr(line + fmtp.size(), eol - line - fmtp.size());
    const auto at = params.find("profile-level-id=");
    ASSERT_NE(at, std::string::npos) << params;
    const std::string answered = params.substr(at + 17, 6);
    EXPECT_EQ(answered, *stream);

    // The frames through the stack, back out of SRTP and reassembled as the viewer would.
    rtc::rtp::PacketList list;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      pair.now += 33ms;
      ASSERT_TRUE(pair.stack->write_video(pair.now, frames[i].data, std::uint32_t(i * 3000)).ok());
      for (auto p : pair.exchange()) {
        if (rtc::rtcp::is_rtcp(p)) continue;
        const std::size_t n = p.size();
        p.resize(n + rtc::srtp::kMaxTrailer);
        auto clear = pair.viewer_srtp->unprotect_rtp(p, n);
        ASSERT_TRUE(clear.ok()) << clear.error();
        auto slot = list.add();
        std::memcpy(slot.data(), p.data(), *clear);
        list.set_length(list.size() - 1, *clear);
      }
    }
    const auto units = rtc::rtp::depack::depacketize_h264(list).units;
    enctest::TempDir dir;
    const std::string path = dir.file("received.h264");
    enctest::write_file(path, enctest::join_annexb(units));
    const std::string probed = enctest::run("ffprobe -v error -f h264 -select_streams v:0 -show_entries "
                                            "stream=profile,level -of default=noprint_wrappers=1 " + path);
    const unsigned idc = unsigned(std::stoul(answered.substr(0, 2), nullptr, 16));
    const unsigned iop = unsigned(std::stoul(answered.substr(2, 2), nullptr, 16));
    const unsigned level = unsigned(std::stoul(answered.substr(4, 2), nullptr, 16));
    EXPECT_NE(probed.find("profile=" + profile_name(idc, iop) + "\n"), std::string::npos) << probed;
    EXPECT_NE(probed.find("level=" + std::to_string(level) + "\n"), std::string::npos) << probed;
  }
}

}  // namespace

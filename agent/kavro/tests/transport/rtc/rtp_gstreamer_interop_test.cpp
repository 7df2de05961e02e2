// Our H.264 and H.265 packetisers against an independent depacketiser and decoder:
// real encoder output (ffmpeg with x264/x265) is packetised here and handed to GStreamer's
// RTP depayloader and decoder as an RFC 4571 stream in a file, and every frame must come
// out decoded.
//
// A file rather than live UDP: a live source ends only on an interrupt, which makes it push
// end-of-stream ahead of whatever datagrams it has not read yet, so on a loaded machine
// frames went missing or the decoder was still busy when the test gave up on it. A file
// ends by itself after the last packet, however slowly the pipeline runs.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "transport/rtc/rtp_h264.h"
#include "transport/rtc/rtp_h265.h"
#include "testing/child/child.h"
#include "testing/setup/setup.h"

namespace transport::rtc::rtp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr int kWidth = 320, kHeight = 240, kFrames = 12;

int run(const std::vector<std::string>& args, pid_t* child = nullptr) {
  const pid_t pid = vellmar::testing::child::spawn(args, {.out = STDOUT_FILENO, .err = STDERR_FILENO});
  if (child) {
    *child = pid;
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Removes the scratch folder and ends the decoder, also when a check fails.
struct Scratch {
  fs::path dir;
  pid_t decoder = 0;
  Scratch() {
    char tmpl[] = "/tmp/kavro-rtp-interop-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Scratch() {
    if (decoder > 0) {
      kill(decoder, SIGKILL);
      waitpid(decoder, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Waits up to `limit` for the decoder to reach the end of its input; its exit status, or
  // -1 when it did not finish in time.
  int wait_decoder(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      int status;
      if (waitpid(decoder, &status, WNOHANG) == decoder) {
        decoder = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
};

// Access units of an Annex-B stream whose encoder wrote an access unit delimiter first.
std::vector<Bytes> access_units(const Bytes& stream, bool h265) {
  std::vector<Bytes> units;
  auto nals = split_annexb(stream);
  for (const auto& n : nals) {
    const int type = h265 ? (n[0] >> 1) & 0x3F : n[0] & 0x1F;
    if (type == (h265 ? 35 : 9) || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), {0, 0, 0, 1});
    units.back().insert(units.back().end(), n.begin(), n.end());
  }
  return units;
}

template <class Packetizer>
void decode_through_gstreamer(bool h265) {
  namespace setup = vellmar::testing::setup;
  for (const auto& tool : {setup::kFfmpeg, setup::kGstLaunch})
    if (auto missing = setup::missing(tool); !missing.empty()) GTEST_FAIL() << missing;
  Scratch scratch;
  const fs::path encoded = scratch.dir / "stream.bin";
  const fs::path decoded = scratch.dir / "decoded.yuv";
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  // Noise keeps the frames large enough to need fragmentation.
  std::vector<std::string> ffmpeg = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                     "-i", "testsrc=size=" + size + ":rate=30,noise=alls=30:allf=t",
                                     "-frames:v", std::to_string(kFrames), "-pix_fmt", "yuv420p"};
  if (h265)
    ffmpeg.insert(ffmpeg.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-crf", "20", "-x265-params",
                                 "aud=1:keyint=6:bframes=0:log-level=error", "-f", "hevc"});
  else
    ffmpeg.insert(ffmpeg.end(), {"-c:v", "libx264", "-bf", "0", "-crf", "20", "-x264-params", "aud=1:keyint=6", "-f", "h264"});
  ffmpeg.push_back(encoded.string());
  ASSERT_EQ(run(ffmpeg), 0);
  std::ifstream in(encoded, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto units = access_units(stream, h265);
  ASSERT_EQ(units.size(), static_cast<std::size_t>(kFrames));

  StreamConfig config;
  config.payload_type = 96;
  config.ssrc = 0x5EED;
  config.first_sequence = 65500;  // numbering wraps within the stream
  config.mid_extension_id = 4;
  config.mid = "0";
  Packetizer packetizer(config);
  PacketList list;
  const fs::path packets = scratch.dir / "stream.rtp";
  std::ofstream rtp(packets, std::ios::binary);
  std::size_t fragmented = 0;
  for (std::size_t f = 0; f < units.size(); ++f) {
    list.clear();
    packetizer.packetize(units[f], static_cast<std::uint32_t>(f * 3000), list);
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto p = list.packet(i);
      const std::uint8_t payload0 = p[12 + 8];  // after the header and the mid extension
      fragmented += h265 ? ((payload0 >> 1) & 0x3F) == 49 : (payload0 & 0x1F) == 28;
      ASSERT_LE(p.size(), 0xFFFFu);
      const char length[2] = {static_cast<char>(p.size() >> 8), static_cast<char>(p.size() & 0xFF)};
      rtp.write(length, 2);
      rtp.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
  }
  rtp.close();
  ASSERT_TRUE(rtp);
  EXPECT_GT(fragmented, 0u) << "the fixture should exercise fragmentation";

  const std::string codec = h265 ? "H265" : "H264";
  const std::string lower = h265 ? "h265" : "h264";
  ASSERT_EQ(run({"/usr/bin/gst-launch-1.0", "-q", "filesrc", "location=" + packets.string(), "!",
                 "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=" + codec + ",payload=96", "!",
                 "rtpstreamdepay", "!", "rtp" + lower + "depay", "!", "avdec_" + lower, "!", "videoconvert", "!",
                 "video/x-raw,format=I420", "!", "filesink", "location=" + decoded.string()},
                &scratch.decoder),
            0);
  ASSERT_EQ(scratch.wait_decoder(50s), 0) << "the decoder did not finish its input";
  const auto frame = static_cast<std::uintmax_t>(kWidth * kHeight * 3 / 2);
  ASSERT_TRUE(fs::exists(decoded));
  ASSERT_EQ(fs::file_size(decoded), frame * kFrames) << "every frame decoded";
  // Decoders hide damage, so compare with the encoder output decoded straight from the file:
  // a faithful packetiser gives the same pictures bit for bit.
  const fs::path reference = scratch.dir / "reference.yuv";
  ASSERT_EQ(run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", encoded.string(), "-f",
                 "rawvideo", "-pix_fmt", "yuv420p", reference.string()}),
            0);
  auto read = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  const Bytes got = read(decoded), want = read(reference);
  ASSERT_EQ(got.size(), want.size());
  for (int f = 0; f < kFrames; ++f)
    EXPECT_TRUE(std::equal(got.begin() + static_cast<long>(f * frame), got.begin() + static_cast<long>((f + 1) * frame),
                           want.begin() + static_cast<long>(f * frame)))
        << "frame " << f << " differs";
}

TEST(RtpGstreamerInterop, H264FramesDecode) { decode_through_gstreamer<H264Packetizer>(false); }
TEST(RtpGstreamerInterop, H265FramesDecode) { decode_through_gstreamer<H265Packetizer>(true); }

}  // namespace
}  // namespace transport::rtc::rtp

// Our H.264 and H.265 packetisers against an independent depacketiser and decoder:
// real encoder output (ffmpeg with x264/x265) is packetised here, sent over loopback UDP to
// GStreamer's RTP depayloader and decoder, and every frame must come out decoded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

extern char** environ;

namespace transport::rtc::rtp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr int kWidth = 320, kHeight = 240, kFrames = 12;

int run(const std::vector<std::string>& args, pid_t* child = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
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
  // Waits up to `limit` for the decoder to exit after SIGINT (end of stream, then flush).
  bool stop_decoder(std::chrono::milliseconds limit) {
    kill(decoder, SIGINT);
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      int status;
      if (waitpid(decoder, &status, WNOHANG) == decoder) {
        decoder = 0;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

std::uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool port_taken(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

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
  for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/gst-launch-1.0"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  Scratch scratch;
  const fs::path encoded = scratch.dir / "stream.bin";
  const fs::path decoded = scratch.dir / "decoded.yuv";
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  // Noise keeps the frames large enough to need fragmentation.
  std::vector<std::string> ffmpeg = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                     "-i", "testsrc=size=" + size + ":rate=30,noise=alls=30:allf=t",
                                     "-frames:v", std::to_string(kFrames), "-pix_fmt", "yuv420p"};
  if (h265)
    ffmpeg.insert(ffmpeg.end(), {"-c:v", "libx265", "-crf", "20", "-x265-params",
                                 "aud=1:keyint=6:bframes=0:log-level=error", "-f", "hevc"});
  else
    ffmpeg.insert(ffmpeg.end(), {"-c:v", "libx264", "-bf", "0", "-crf", "20", "-x264-params", "aud=1:keyint=6", "-f", "h264"});
  ffmpeg.push_back(encoded.string());
  ASSERT_EQ(run(ffmpeg), 0);
  std::ifstream in(encoded, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto units = access_units(stream, h265);
  ASSERT_EQ(units.size(), static_cast<std::size_t>(kFrames));

  const std::uint16_t port = free_udp_port();
  const std::string codec = h265 ? "H265" : "H264";
  const std::string lower = h265 ? "h265" : "h264";
  ASSERT_EQ(run({"/usr/bin/gst-launch-1.0", "-q", "-e", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(port),
                 "buffer-size=4194304",
                 "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=" + codec + ",payload=96", "!",
                 "rtp" + lower + "depay", "!", "avdec_" + lower, "!", "videoconvert", "!",
                 "video/x-raw,format=I420", "!", "filesink", "location=" + decoded.string()},
                &scratch.decoder),
            0);
  for (auto waited = 0ms; !port_taken(port); waited += 20ms) {
    ASSERT_LT(waited, 10s) << "the decoder never listened";
    std::this_thread::sleep_for(20ms);
  }

  StreamConfig config;
  config.payload_type = 96;
  config.ssrc = 0x5EED;
  config.first_sequence = 65500;  // numbering wraps within the stream
  config.mid_extension_id = 4;
  config.mid = "0";
  Packetizer packetizer(config);
  PacketList list;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::size_t packets = 0, fragmented = 0;
  for (std::size_t f = 0; f < units.size(); ++f) {
    list.clear();
    packetizer.packetize(units[f], static_cast<std::uint32_t>(f * 3000), list);
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto p = list.packet(i);
      const std::uint8_t payload0 = p[12 + 8];  // after the header and the mid extension
      fragmented += h265 ? ((payload0 >> 1) & 0x3F) == 49 : (payload0 & 0x1F) == 28;
      ASSERT_EQ(sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(p.size()));
      if (++packets % 32 == 0) std::this_thread::sleep_for(1ms);
    }
  }
  close(fd);
  EXPECT_GT(fragmented, 0u) << "the fixture should exercise fragmentation";
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(scratch.stop_decoder(20s));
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

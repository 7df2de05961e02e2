// The process's allocator settings against real encoders: what an encoder frees when it
// ends must leave the process, also after the first encoder (whose freed pictures are
// what made glibc keep later ones).

#include "main/allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "encode/videotoolbox/vt_encoder.h"
#include "platform/media_clock.h"
#include "platform/pixel_buffer.h"

namespace {

namespace vt = encode::videotoolbox;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A viewer's worth of encoding: each codec's encoder at 1920x1080 takes a few frames
// (encoded on the encoder's own threads) and ends.
void encode_and_end(encode::compression::System& system) {
  for (encode::Codec codec : {encode::Codec::H265, encode::Codec::H264}) {
    auto encoder = vt::create_with(system, vt::read_encoder_list(system), {1920, 1080, 60, 8'000'000, codec});
    ASSERT_TRUE(encoder) << encoder.error().message();
    for (int i = 0; i < 3; ++i) {
      auto buffer = platform::PixelBuffer::allocate(platform::PixelFormat::NV12, 1920, 1080);
      for (size_t p = 0; p < buffer.plane_count(); ++p)
        std::memset(buffer.data(p), 40 * (i + 1), buffer.stride(p) * buffer.plane_height(p));
      ASSERT_TRUE((*encoder)->encode(capture::Frame{buffer, platform::macos::clock::now_ticks(), 1920, 1080}, i == 0));
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentTells = false;  // the sanitizer's allocator holds freed blocks in quarantine
#else
constexpr bool kResidentTells = true;
#endif

TEST(Allocator, EncodersThatEndGiveTheirMemoryBack) {
  allocator::settle();
  auto system = encode::compression::make_linux_system();
  encode_and_end(*system);  // the libraries' one-time set-up
  const long before = rss_kib();
  for (int i = 0; i < 3; ++i) encode_and_end(*system);
  // Pictures kept by the threads' heaps showed as 58-75 MB over these three rounds. What may
  // stay besides is those heaps' free tops, each below the trim threshold; a busy machine
  // spreads the encoders' threads over more of them (6 MB measured).
  if (kResidentTells) {
    EXPECT_LT(rss_kib() - before, 16 * 1024) << "KiB resident before: " << before;
  }
}

}  // namespace

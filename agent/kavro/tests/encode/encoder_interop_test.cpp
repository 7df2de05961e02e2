// The x264/x265 encoder sessions, checked by an independent decoder (ffmpeg/ffprobe).

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include "encode/select.h"
#include "encode/videotoolbox/probe.h"
#include "encode/videotoolbox/vt_encoder.h"
#include "platform/media_clock.h"
#include "support.h"

namespace {

using encode::Codec;
using encode::EncodedFrame;
using encode::EncoderParams;

using enctest::Collector;

struct CodecCase {
  Codec codec;
  const char* format;       // ffmpeg's name of the raw stream
  std::vector<int> params;  // parameter-set NAL types, in order
  bool (*is_param)(int);
  bool (*is_key_slice)(int);
};

const CodecCase kCases[] = {
    {Codec::H264, "h264", {7, 8}, [](int t) { return t == 7 || t == 8; }, [](int t) { return t == 5; }},
    {Codec::H265, "hevc", {32, 33, 34}, [](int t) { return t >= 32 && t <= 34; },
     [](int t) { return t >= 16 && t <= 23; }},
};

std::unique_ptr<encode::Encoder> open(Codec codec, uint32_t bitrate, uint32_t w = 320, uint32_t h = 240,
                                      uint32_t fps = 30) {
  auto enc = encode::videotoolbox::create(EncoderParams{w, h, fps, bitrate, codec});
  EXPECT_TRUE(enc) << (enc ? "" : enc.error().message());
  return enc ? std::move(*enc) : nullptr;
}

std::vector<uint8_t> join(const std::vector<EncodedFrame>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}

// One encoder with a collecting sink, fed painted frames 1/fps apart. Like the capture
// thread on a machine fast enough for the encoder, it hands a frame over only when the
// one before came out, so a slow (sanitized) build drops none.
struct Feed {
  Collector got;
  uint32_t w, h, fps;
  platform::PixelBufferPool pool;
  int64_t t0 = platform::macos::clock::now_ticks();
  uint32_t sent = 0;
  bool noisy = true;  // half the picture new noise every frame, or only moving bars
  std::unique_ptr<encode::Encoder> enc;  // last: goes first, before the sink's collector

  Feed(Codec codec, uint32_t bitrate, uint32_t width = 320, uint32_t height = 240, uint32_t rate = 30)
      : w(width), h(height), fps(rate), pool(platform::PixelFormat::NV12, w, h), enc(open(codec, bitrate, w, h, fps)) {
    if (enc) enc->set_sink(got.sink());
  }
  int64_t at(uint32_t i) const { return t0 + int64_t(i) * 1'000'000'000 / fps; }
  common::Result<std::optional<EncodedFrame>, encode::Error> send(uint32_t i, bool force) {
    if (!got.wait_for(sent)) return common::err(encode::Error{"the encoder stopped delivering"});
    ++sent;
    capture::Frame f{pool.get(), at(i), w, h};
    enctest::paint(f.buffer, i, noisy);
    return enc->encode(f, force);
  }
};

TEST(EncoderInterop, KeyFramesOnlyAtStartAndOnRequestWithParameterSetsInFront) {
  for (const CodecCase& c : kCases) {
    SCOPED_TRACE(encode::to_string(c.codec));
    Feed feed(c.codec, 400'000);
    ASSERT_TRUE(feed.enc);
    auto& got = feed.got;
    const int64_t t0 = feed.t0;
    const std::vector<uint32_t> requested = {5, 11};
    constexpr uint32_t kFrames = 16;
    for (uint32_t i = 0; i < kFrames; ++i) {
      const bool force = std::find(requested.begin(), requested.end(), i) != requested.end();
      auto r = feed.send(i, force);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_FALSE(*r);  // with a sink the frame arrives there
    }
    ASSERT_TRUE(got.wait_for(kFrames));
    feed.enc.reset();

    for (uint32_t i = 0; i < kFrames; ++i) {
      const EncodedFrame& f = got.frames[i];
      EXPECT_EQ(f.seq, i);
      EXPECT_EQ(f.capture_ts, feed.at(i));
      EXPECT_GE(f.output_ts, t0);
      EXPECT_EQ(f.width, 320u);
      EXPECT_EQ(f.codec, c.codec);
      const bool want_key = i == 0 || std::find(requested.begin(), requested.end(), i) != requested.end();
      EXPECT_EQ(f.key, want_key) << "frame " << i;
    }

    enctest::TempDir dir;
    const std::string path = dir.file("out.es");
    enctest::write_file(path, join(got.frames));
    // One ffmpeg (each costs seconds on a busy machine): its tracer reads every packet's
    // units, and its decoder names each picture's type.
    const std::string text =
        enctest::run("ffmpeg -hide_banner -nostats -nostdin -f " + std::string(c.format) + " -i " + path +
                     " -map 0 -c copy -bsf:v trace_headers -f null - -map 0 -vf showinfo -f null -");
    const auto packets = enctest::parse_trace(text);
    ASSERT_EQ(packets.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
      SCOPED_TRACE(i);
      const auto& p = packets[i];
      const bool want_key = i == 0 || std::find(requested.begin(), requested.end(), i) != requested.end();
      EXPECT_EQ(p.key, want_key);
      // Parameter sets lead every key frame, and only key frames.
      std::vector<int> leading;
      for (int t : p.nal_types)
        if (c.is_param(t)) leading.push_back(t);
      if (want_key) {
        ASSERT_GE(p.nal_types.size(), c.params.size());
        EXPECT_EQ(std::vector<int>(p.nal_types.begin(), p.nal_types.begin() + long(c.params.size())), c.params);
        EXPECT_TRUE(std::any_of(p.nal_types.begin(), p.nal_types.end(), c.is_key_slice));
      } else {
        EXPECT_TRUE(leading.empty());
        EXPECT_FALSE(std::any_of(p.nal_types.begin(), p.nal_types.end(), c.is_key_slice));
      }
      // No SEI or empty units come through: H.264 6, H.265 39/40.
      for (int t : p.nal_types) EXPECT_TRUE(c.codec == Codec::H264 ? t != 6 : (t != 39 && t != 40)) << t;
      if (c.codec == Codec::H264 && want_key) {
        EXPECT_EQ(p.field("max_num_reorder_frames"), 0);
      }
    }
    // No B-frames: the decoder sees only I and P pictures, in the order they were sent.
    std::istringstream in(text);
    std::string line;
    uint32_t n = 0;
    while (std::getline(in, line)) {
      const size_t at = line.find(" type:");
      if (line.find("Parsed_showinfo") == std::string::npos || line.find(" iskey:") == std::string::npos ||
          at == std::string::npos || at + 6 >= line.size())
        continue;
      EXPECT_TRUE(line[at + 6] == 'I' || line[at + 6] == 'P') << line;
      ++n;
    }
    EXPECT_EQ(n, kFrames) << text;
  }
}

// Frames that carry their damage let x264 skip the macroblocks named unchanged. A square
// moves over a textured still picture: decoded by ffmpeg, every frame must show the
// square where it was painted and the background intact, so no changed block was marked
// constant; a repeated frame (same contents) and unknown damage decode right too.
TEST(EncoderInterop, DamageSkipsOnlyUnchangedBlocks) {
  constexpr uint32_t kW = 320, kH = 240, kFrames = 10, kSide = 24;
  auto enc = open(Codec::H264, 2'000'000, kW, kH, 30);
  ASSERT_TRUE(enc);
  Collector got;
  enc->set_sink(got.sink());
  platform::PixelBufferPool pool(platform::PixelFormat::NV12, kW, kH);
  std::vector<std::vector<uint8_t>> sent;  // the luma of each frame
  // Frame 4 repeats frame 3 (same contents, same serial).
  auto square_at = [](uint32_t i) {
    if (i == 4) i = 3;
    return platform::PixelRect{16 + i * 11 % 270, 8 + i * 7 % 200, kSide, kSide};
  };
  uint64_t serial = 0;
  const int64_t t0 = platform::macos::clock::now_ticks();
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(got.wait_for(i));
    platform::PixelBuffer b = pool.get();
    enctest::paint(b, 0, false);  // the same background (bars) every time
    const auto sq = square_at(i);
    for (uint32_t y = sq.y; y < sq.y + sq.h; ++y) std::memset(b.data(0) + y * b.stride(0) + sq.x, 235, sq.w);
    auto d = std::make_shared<platform::FrameDamage>();
    d->serial = platform::next_frame_serial();
    d->since = serial;
    if (i == 4) d->serial = d->since = serial;  // the same contents handed over again
    if (i > 0 && i != 4) d->rects = {square_at(i - 1), sq};
    if (i != 7) b.set_damage(d);  // frame 7: damage not known
    serial = d->serial;
    std::vector<uint8_t> luma;
    for (uint32_t y = 0; y < kH; ++y) luma.insert(luma.end(), b.data(0) + y * b.stride(0), b.data(0) + y * b.stride(0) + kW);
    sent.push_back(std::move(luma));
    auto r = enc->encode(capture::Frame{b, t0 + int64_t(i) * 33'333'333, kW, kH}, false);
    ASSERT_TRUE(r) << r.error().message;
  }
  ASSERT_TRUE(got.wait_for(kFrames));
  enc.reset();
  enctest::TempDir dir;
  enctest::write_file(dir.file("out.es"), join(got.frames));
  enctest::run("ffmpeg -v error -f h264 -i " + dir.file("out.es") + " -f rawvideo -pix_fmt yuv420p " + dir.file("out.y"));
  const auto decoded = enctest::read_file(dir.file("out.y"));
  ASSERT_EQ(decoded.size(), size_t{kW} * kH * 3 / 2 * kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const uint8_t* out = decoded.data() + size_t{i} * kW * kH * 3 / 2;  // its luma plane
    // Mean difference over an area: small where the picture came through.
    auto mean_diff = [&](platform::PixelRect a) {
      long sum = 0;
      for (uint32_t y = a.y; y < a.y + a.h; ++y)
        for (uint32_t x = a.x; x < a.x + a.w; ++x) sum += std::labs(long(out[y * kW + x]) - long(sent[i][y * kW + x]));
      return sum / long(a.w * a.h);
    };
    EXPECT_LT(mean_diff(square_at(i)), 30);  // the square is where it was painted (a miss: ~150)
    if (i > 0) {
      EXPECT_LT(mean_diff(square_at(i - 1)), 30);  // and gone from where it was
    }
    EXPECT_LT(mean_diff({0, 0, kW, kH}), 4);
  }
}

TEST(EncoderInterop, AverageFrameSizeFollowsTheRate) {
  for (const CodecCase& c : kCases) {
    SCOPED_TRACE(encode::to_string(c.codec));
    Feed feed(c.codec, 600'000);
    ASSERT_TRUE(feed.enc);
    auto& got = feed.got;
    constexpr uint32_t kHalf = 30;
    for (uint32_t i = 0; i < 2 * kHalf; ++i) {
      if (i == kHalf) {
        ASSERT_TRUE(got.wait_for(kHalf));
        auto r = feed.enc->set_bitrate(150'000);
        ASSERT_TRUE(r) << r.error().message;
      }
      ASSERT_TRUE(feed.send(i, false));
    }
    ASSERT_TRUE(got.wait_for(2 * kHalf));
    feed.enc.reset();
    // Skip the first frames of each rate: the rate control settles in over them.
    auto average = [&](uint32_t from, uint32_t to) {
      double sum = 0;
      for (uint32_t i = from; i < to; ++i) sum += double(got.frames[i].data.size());
      return sum / (to - from);
    };
    const double high = average(10, kHalf), low = average(kHalf + 10, 2 * kHalf);
    const double low_target = 150'000 / 8.0 / 30, high_target = 600'000 / 8.0 / 30;
    EXPECT_NEAR(low, low_target, low_target * 0.5) << low;
    EXPECT_NEAR(high, high_target, high_target * 0.5) << high;
    EXPECT_GT(high / low, 2.5);
    // Key frames: the first and, for H.265 whose encoder is reopened for a rate that fell
    // that far, the first at the new rate.
    for (uint32_t i = 1; i < 2 * kHalf; ++i)
      EXPECT_EQ(got.frames[i].key, c.codec == Codec::H265 && i == kHalf) << i;
  }
}

// The governor's fastest pass: a change every 500 ms, climbing 5 % at a time with one
// 20 % cut. x265 reopens for a new rate, so each change it takes costs a key frame; it
// takes only those that matter, while x264 takes every one without a key frame. The
// reopen spacing counts frame times, so ten frames a second show it as well as thirty.
TEST(EncoderInterop, GovernorRateStepsCostH265FewKeyFrames) {
  for (const CodecCase& c : kCases) {
    SCOPED_TRACE(encode::to_string(c.codec));
    constexpr uint32_t kFps = 10, kFrames = 95;  // 9.5 s
    Feed feed(c.codec, 1'000'000, 320, 240, kFps);
    ASSERT_TRUE(feed.enc);
    double rate = 1'000'000, asked = 0;
    uint32_t changes = 0;
    for (uint32_t i = 0; i < kFrames; ++i) {
      if (i > 0 && i % (kFps / 2) == 0) {
        rate *= i == 4 * kFps ? 0.8 : 1.05;
        ASSERT_TRUE(feed.got.wait_for(i));
        ASSERT_TRUE(feed.enc->set_bitrate(uint32_t(rate)));
        ++changes;
      }
      asked += rate / kFps;
      ASSERT_TRUE(feed.send(i, false));
    }
    ASSERT_TRUE(feed.got.wait_for(kFrames));
    feed.enc.reset();
    double bits = 0;
    for (const auto& f : feed.got.frames) bits += 8.0 * double(f.data.size());
    std::printf("%s: sent %.2f of the rates asked for\n", encode::to_string(c.codec), bits / asked);
    uint32_t keys = 0;
    for (const auto& f : feed.got.frames) keys += f.key ? 1 : 0;
    std::printf("%s: %u key frames for %u rate changes in 9.5 s\n", encode::to_string(c.codec), keys, changes);
    EXPECT_EQ(changes, 18u);
    // The first frame, then at most one reopen per 3 s of climbing (the cut stays within
    // 15 % of the rate the encoder then runs at).
    EXPECT_LE(keys, c.codec == Codec::H265 ? 4u : 1u);
    EXPECT_GE(keys, 1u);
  }
}

// The rate the governor asks for is the rate on the wire: two seconds of moving
// 640x360 content (bars alone, and bars with noise), measured by ffmpeg's demuxer.
TEST(EncoderInterop, SentRateMeetsTheTargetWithinFifteenPercent) {
  constexpr uint32_t kTarget = 1'000'000, kFps = 30, kFrames = 2 * kFps;
  struct Stream {
    std::string name;
    const char* format;
  };
  std::vector<Stream> streams;
  enctest::TempDir dir;
  auto file = [&](size_t i, const char* ext) { return dir.file(std::to_string(i) + ext); };
  for (const CodecCase& c : kCases) {
    for (bool noisy : {false, true}) {
      const std::string name = std::string(encode::to_string(c.codec)) + (noisy ? " with noise" : "");
      SCOPED_TRACE(name);
      Feed feed(c.codec, kTarget, 640, 360, kFps);
      ASSERT_TRUE(feed.enc);
      feed.noisy = noisy;
      for (uint32_t i = 0; i < kFrames; ++i) ASSERT_TRUE(feed.send(i, false));
      ASSERT_TRUE(feed.got.wait_for(kFrames));
      feed.enc.reset();
      enctest::write_file(file(streams.size(), ".es"), join(feed.got.frames));
      streams.push_back({name, c.format});
    }
  }
  // Packets and bytes as the demuxer splits each stream: one ffmpeg for them all (each
  // costs seconds on a busy machine), listing each stream's packets in a file of its own.
  std::string inputs, outputs;
  for (size_t i = 0; i < streams.size(); ++i) {
    inputs += " -f " + std::string(streams[i].format) + " -i " + file(i, ".es");
    outputs += " -map " + std::to_string(i) + " -c copy -f framecrc " + file(i, ".crc");
  }
  const std::string log = enctest::run("ffmpeg -hide_banner -v error -nostdin" + inputs + outputs);
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(streams[i].name);
    const auto crc = enctest::read_file(file(i, ".crc"));
    std::istringstream in(std::string(crc.begin(), crc.end()));
    std::string line;
    long packets = 0, bytes = 0;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // "stream, dts, pts, duration, size, checksum[, flags]"
      std::istringstream fields(line);
      std::string field;
      for (int f = 0; f < 5 && std::getline(fields, field, ','); ++f) {}
      ++packets;
      bytes += std::strtol(field.c_str(), nullptr, 10);
    }
    ASSERT_EQ(packets, long(kFrames)) << log;
    const double sent = double(bytes) * 8 / (double(packets) / kFps);
    std::printf("%s: %.0f bit/s, %.2f of the target\n", streams[i].name.c_str(), sent, sent / kTarget);
    EXPECT_NEAR(sent / kTarget, 1.0, 0.15) << sent;
  }
}

TEST(EncoderInterop, WithoutASinkEachEncodeWaitsForItsFrame) {
  for (const CodecCase& c : kCases) {
    SCOPED_TRACE(encode::to_string(c.codec));
    auto enc = open(c.codec, 300'000);
    ASSERT_TRUE(enc);
    platform::PixelBufferPool pool(platform::PixelFormat::NV12, 320, 240);
    for (uint32_t i = 0; i < 5; ++i) {
      capture::Frame f{pool.get(), 1000 + i, 320, 240};
      enctest::paint(f.buffer, i);
      auto r = enc->encode(f, i == 3);
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->seq, i);
      EXPECT_EQ((*r)->key, i == 0 || i == 3);
      EXPECT_EQ((*r)->capture_ts, 1000 + i);
    }
  }
}

TEST(EncoderInterop, ProbeFindsBothCodecsAndSelectionOpensThem) {
  const encode::BackendCaps& caps = encode::videotoolbox::probe();
  EXPECT_EQ(common::json::write(encode::to_json(caps)),
            R"({"backend":"videotoolbox","codecs":[{"codec":"h265","max_width":4096,"max_height":2304},)"
            R"({"codec":"h264","max_width":4096,"max_height":2304}],"accepts_bgra_texture":true,"max_fps":0,)"
            R"("concurrent_sessions":4})");
  std::vector<encode::BackendCaps> list;
  auto made = encode::select::create(list, EncoderParams{640, 360, 60, 1'000'000, Codec::H264});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->first, "videotoolbox");
  EXPECT_EQ(list.size(), 1u);
  auto too_big = encode::select::create(list, EncoderParams{4096, 4096, 60, 1'000'000, Codec::H265});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "no compiled encoder does H265 at 4096x4096");
}

}  // namespace

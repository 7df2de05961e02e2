// The encoder session on the scriptable compression system.

#include "encode/videotoolbox/vt_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "encode/compression/fake.h"
#include "encode/h264_sps.h"
#include "platform/media_clock.h"
#include "support.h"

namespace {

using namespace encode;
using namespace encode::videotoolbox;
namespace fake = encode::compression::fake;
using cmp::Dictionary;
using cmp::Value;

Dictionary entry(uint32_t codec, bool hardware, std::optional<int64_t> limit = std::nullopt) {
  Dictionary d{{cmp::key::kCodecType, Value(int64_t{codec})}, {cmp::key::kIsHardwareAccelerated, Value(hardware)}};
  if (limit) d[cmp::key::kInstanceLimit] = Value(*limit);
  return d;
}

const EncoderParams kParams{320, 240, 30, 1'000'000, Codec::H264};

std::unique_ptr<VtEncoder> open_ok(fake::FakeSystem& sys, EncoderParams p = kParams, bool hw = false,
                                   SessionInfo* info = nullptr) {
  auto r = VtEncoder::open_on(sys, p, hw);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return nullptr;
  if (info) *info = r->second;
  return std::move(r->first);
}

capture::Frame frame(int64_t ts, uint32_t w = 320, uint32_t h = 240) {
  return capture::Frame{platform::PixelBuffer::allocate(platform::PixelFormat::NV12, w, h), ts, w, h};
}

std::vector<std::vector<uint8_t>> units_of(const std::vector<uint8_t>& annexb) {
  std::vector<std::vector<uint8_t>> out;
  size_t i = 0;
  while (i + 4 <= annexb.size()) {
    EXPECT_TRUE(annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 0 && annexb[i + 3] == 1);
    size_t j = i + 4;
    while (j + 4 <= annexb.size() && !(annexb[j] == 0 && annexb[j + 1] == 0 && annexb[j + 2] == 0 && annexb[j + 3] == 1))
      ++j;
    if (j + 4 > annexb.size()) j = annexb.size();
    out.emplace_back(annexb.begin() + long(i + 4), annexb.begin() + long(j));
    i = j;
  }
  return out;
}

TEST(VtEncoder, OpensTunedForLatencyAndWarmsUpOnBlack) {
  fake::FakeSystem sys;
  SessionInfo info;
  const int64_t before = platform::macos::clock::now_ticks();
  auto enc = open_ok(sys, kParams, false, &info);
  const int64_t after = platform::macos::clock::now_ticks();
  ASSERT_TRUE(enc);
  EXPECT_TRUE(info.refused.empty());
  EXPECT_EQ(info.describe(), "the software encoder, low-latency rate control off");
  EXPECT_TRUE(enc->rate_limits());

  const auto s = sys.sessions().at(0);
  EXPECT_EQ(s.encoder_options, (Dictionary{{cmp::key::kEnableHardware, Value(false)}}));
  const std::vector<std::pair<std::string, Value>> want = {
      {"RealTime", Value(true)},
      {"AllowFrameReordering", Value(false)},
      {"MaxKeyFrameInterval", Value(int64_t{2147483647})},
      {"ExpectedFrameRate", Value(int64_t{30})},
      {"MaxFrameDelayCount", Value(0)},
      {"PrioritizeEncodingSpeedOverQuality", Value(true)},
      {"ProfileLevel", Value("H264_Main_AutoLevel")},
      {"AverageBitRate", Value(int64_t{1'000'000})},
      {"DataRateLimits", Value(std::vector<Value>{Value(int64_t{4166}), Value(1.0 / 30)})},
  };
  EXPECT_EQ(s.properties, want);
  // The warm-up frame: black, one second in the past, not handed out.
  ASSERT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.frames[0].first_luma, 16);
  EXPECT_EQ(s.frames[0].first_chroma, 128);
  // Stamped while the encoder opened: a busy machine only widens the window.
  EXPECT_GE(s.frames[0].pts, before - 1'000'000'000);
  EXPECT_LE(s.frames[0].pts, after - 1'000'000'000);
}

TEST(VtEncoder, MaxKeyFrameIntervalComesFromTheSupportedMaximumWhenItFits) {
  const std::vector<std::pair<std::optional<Value>, int64_t>> cases = {
      {std::nullopt, 2147483647},         {Value(int64_t{1000}), 1000}, {Value(600.0), 600},
      {Value(int64_t{5'000'000'000}), 2147483647}, {Value(1e300), 2147483647}, {Value(true), 2147483647},
  };
  for (const auto& [max, want] : cases) {
    fake::Script script;
    script.max_key_interval = max;
    fake::FakeSystem sys(script);
    ASSERT_TRUE(open_ok(sys));
    EXPECT_EQ(sys.sessions()[0].properties.at(2).second, Value(want));
  }
}

TEST(VtEncoder, RefusedPropertiesAreRecordedAndDataRateLimitsDropsOut) {
  fake::Script script;
  script.encoder_list = {entry(cmp::kAvc1, false)};
  script.refused = {{"RealTime", -12900}, {"DataRateLimits", -12902}};
  auto sys = std::make_shared<fake::FakeSystem>(script);
  common::log::ScopedCapture logs;
  auto made = create_with(*sys, read_encoder_list(*sys), kParams);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(logs.sink().count("kavro: videotoolbox H264 320x240 on the software encoder, low-latency rate control off"), 1u);
  EXPECT_EQ(logs.sink().count("kavro: videotoolbox refused RealTime: status -12900"), 1u);
  EXPECT_EQ(logs.sink().count("kavro: videotoolbox refused DataRateLimits: status -12902"), 1u);

  // Without DataRateLimits a rate change sets only the average rate.
  ASSERT_TRUE((*made)->set_bitrate(2'000'000));
  const auto props = sys->sessions()[0].properties;
  EXPECT_EQ(props.back(), (std::pair<std::string, Value>{"AverageBitRate", Value(int64_t{2'000'000})}));
}

TEST(VtEncoder, RateChanges) {
  fake::FakeSystem sys;
  auto enc = open_ok(sys, EncoderParams{320, 240, 60, 1'000'000, Codec::H264});
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->change_bitrate(20'000'000));
  EXPECT_EQ(enc->params().bitrate, 20'000'000u);
  EXPECT_EQ(sys.sessions()[0].properties.back().second,
            Value(std::vector<Value>{Value(int64_t{41666}), Value(1.0 / 60)}));
  // Refused later: an error, and the rate stays.
  sys.edit([](fake::Script& s) { s.refused["DataRateLimits"] = -12902; });
  auto r = enc->set_bitrate(5'000'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "VTSessionSetProperty(DataRateLimits) failed: status -12902");
  EXPECT_EQ(enc->params().bitrate, 20'000'000u);
  sys.edit([](fake::Script& s) { s.refused = {{"AverageBitRate", -12900}}; });
  EXPECT_EQ(enc->change_bitrate(1).error().message(), "VTSessionSetProperty(AverageBitRate) failed: status -12900");

  // A frame rate of 0 counts as 1 in the window.
  fake::FakeSystem sys0;
  ASSERT_TRUE(open_ok(sys0, EncoderParams{320, 240, 0, 800'000, Codec::H264}));
  EXPECT_EQ(sys0.sessions()[0].properties.back().second,
            Value(std::vector<Value>{Value(int64_t{100'000}), Value(1.0)}));
}

TEST(VtEncoder, FirstAttemptFailingFallsBackToLowLatencyRateControl) {
  struct Case {
    const char* name;
    std::vector<cmp::Status> create, prepare;
    size_t sessions;
  };
  const Case cases[] = {
      {"create refused", {-12908}, {}, 1},
      {"prepare refused", {}, {-12902}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Script script;
    script.create_statuses = c.create;
    script.prepare_statuses = c.prepare;
    fake::FakeSystem sys(script);
    SessionInfo info;
    ASSERT_TRUE(open_ok(sys, kParams, true, &info));
    EXPECT_TRUE(info.low_latency);
    EXPECT_EQ(info.describe(), "the hardware encoder, low-latency rate control on");
    auto sessions = sys.sessions();
    ASSERT_EQ(sessions.size(), c.sessions);
    if (c.sessions == 2) {
      EXPECT_TRUE(sessions[0].invalidated);
    }
    EXPECT_EQ(sessions.back().encoder_options,
              (Dictionary{{cmp::key::kRequireHardware, Value(true)}, {cmp::key::kEnableLowLatencyRateControl, Value(true)}}));
  }
}

TEST(VtEncoder, OpeningFailsWithTheLastAttemptsError) {
  struct Case {
    const char* want;
    std::function<void(fake::Script&)> script;
  };
  const Case cases[] = {
      {"VTCompressionSessionCreate failed: status -12908", [](fake::Script& s) { s.create_statuses = {-12908, -12908}; }},
      {"VTCompressionSessionPrepareToEncodeFrames failed: status -12902",
       [](fake::Script& s) { s.prepare_statuses = {-12902, -12902}; }},
      {"VTSessionSetProperty(AverageBitRate) failed: status -12900",
       [](fake::Script& s) { s.refused = {{"AverageBitRate", -12900}}; }},
      {"the encoder's output is malformed: the session has no pixel buffer pool", [](fake::Script& s) { s.no_pool = true; }},
      {"the encoder's output is malformed: the warm-up frame came back empty", [](fake::Script& s) { s.dropped = {0}; }},
      {"VTCompressionSessionEncodeFrame failed: status -12903", [](fake::Script& s) { s.encode_statuses = {{0, -12903}}; }},
      {"the output callback failed: status -12911", [](fake::Script& s) { s.callback_statuses = {{0, -12911}}; }},
      {"the encoder's output is malformed: no data buffer",
       [](fake::Script& s) { s.tweak = [](size_t, cmp::SampleBuffer& b) { b.data.reset(); }; }},
  };
  for (const auto& c : cases) {
    fake::Script script;
    c.script(script);
    fake::FakeSystem sys(script);
    auto r = VtEncoder::open_on(sys, kParams, false);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    for (const auto& s : sys.sessions()) EXPECT_TRUE(s.invalidated) << c.want;
  }
}

TEST(VtEncoder, EncoderListAndCreateChooseHardwareOrSoftware) {
  // Entries that do not say what they encode are skipped; limits outside 1..2^32-1 are not kept.
  fake::Script script;
  script.encoder_list = {
      entry(cmp::kAvc1, true, 3),
      Dictionary{{cmp::key::kCodecType, Value(double(cmp::kHvc1))}, {cmp::key::kIsHardwareAccelerated, Value(int64_t{1})}},
      Dictionary{{cmp::key::kCodecType, Value(int64_t{-1})}},
      Dictionary{{cmp::key::kCodecType, Value(int64_t{1} << 32)}},
      Dictionary{{cmp::key::kCodecType, Value(true)}},
      Dictionary{{cmp::key::kIsHardwareAccelerated, Value(true)}},
      entry(cmp::kAvc1, false, 0),
      entry(cmp::kAvc1, false, int64_t{1} << 32),
  };
  fake::FakeSystem sys(script);
  const auto list = read_encoder_list(sys);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].instance_limit, 3u);
  EXPECT_TRUE(list[0].hardware);
  EXPECT_EQ(list[1].codec_type, cmp::kHvc1);
  EXPECT_FALSE(list[1].hardware);  // a number is not a boolean
  EXPECT_FALSE(list[2].instance_limit);
  EXPECT_FALSE(list[3].instance_limit);

  struct Case {
    std::vector<Dictionary> list;
    Codec codec;
    const char* want;  // error text, or "" when it opens
    bool hardware;
  };
  const Case cases[] = {
      {{}, Codec::H264, "no H264 encoder on this mac", false},
      {{entry(cmp::kAvc1, false)}, Codec::H264, "", false},
      {{entry(cmp::kAvc1, false), entry(cmp::kHvc1, false)}, Codec::H265, "no H265 encoder on this mac", false},
      {{entry(cmp::kHvc1, true)}, Codec::H265, "", true},
      {{entry(cmp::kAvc1, false), entry(cmp::kAvc1, true)}, Codec::H264, "", true},
      {{entry(cmp::kHvc1, true)}, Codec::H264, "no H264 encoder on this mac", false},
  };
  for (const auto& c : cases) {
    fake::Script s;
    s.encoder_list = c.list;
    fake::FakeSystem one(s);
    EncoderParams p = kParams;
    p.codec = c.codec;
    auto r = create_with(one, read_encoder_list(one), p);
    if (*c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(one.create_calls(), 0u);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(one.sessions()[0].encoder_options.count(cmp::key::kRequireHardware), c.hardware ? 1u : 0u);
      EXPECT_EQ(one.sessions()[0].codec, codec_type(c.codec));
    }
  }
}

TEST(VtEncoder, EncodesWithoutASinkInOrderWithKeyFramesWhereDue) {
  fake::FakeSystem sys;
  auto enc = open_ok(sys);
  ASSERT_TRUE(enc);
  const int64_t t = platform::macos::clock::now_ticks();
  struct Step {
    int64_t ts;
    bool force;
    bool key;
    int64_t pts;  // what the session was given
  };
  const Step steps[] = {
      {t, false, true, t},                // first frame: key without asking
      {t + 10, false, false, t + 10},
      {t + 10, false, false, t + 11},     // same time: one nanosecond later
      {t + 5, true, true, t + 12},        // earlier time: likewise; forced key
      {t + 100, false, false, t + 100},
  };
  uint64_t seq = 0;
  for (const auto& s : steps) {
    auto r = enc->encode_frame(frame(s.ts), s.force);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    const EncodedFrame& f = **r;
    EXPECT_EQ(f.seq, seq++);
    EXPECT_EQ(f.key, s.key);
    EXPECT_EQ(f.capture_ts, s.ts);
    EXPECT_GE(f.output_ts, t);
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 240u);
    EXPECT_EQ(f.codec, Codec::H264);
    const auto units = units_of(f.data);
    // Key frames: SPS (rewritten to declare no reordering), PPS, slice; others: the slice.
    ASSERT_EQ(units.size(), s.key ? 3u : 1u);
    if (s.key) {
      EXPECT_EQ(units[0], *h264_sps::with_restriction(fake::h264_sps_without_vui(320, 240)));
      EXPECT_EQ(units[1], fake::h264_pps());
    }
    EXPECT_EQ(units.back()[0] & 0x1f, s.key ? 5 : 1);
  }
  const auto frames = sys.sessions()[0].frames;
  ASSERT_EQ(frames.size(), 1 + std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(frames[i + 1].pts, steps[i].pts);
    EXPECT_EQ(frames[i + 1].force_key, steps[i].key);
    EXPECT_EQ(frames[i + 1].source_ref, steps[i].ts);
  }
}

TEST(VtEncoder, EncodeRefusesFramesItCannotTake) {
  fake::Script script;
  script.encode_statuses = {{2, -12903}};  // the second real frame (index 0 is the warm-up)
  fake::FakeSystem sys(script);
  auto enc = open_ok(sys);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->encode(frame(1, 640, 480), false).error().message,
            "frame is 640x480, the encoder was opened for 320x240");
  capture::Frame empty{{}, 1, 320, 240};
  EXPECT_EQ(enc->encode(empty, false).error().message, "frame carries no pixel buffer");

  ASSERT_TRUE(enc->encode_frame(frame(10), false));
  // A refused key frame passes its key request on to the next frame.
  EXPECT_EQ(enc->encode(frame(20), true).error().message, "VTCompressionSessionEncodeFrame failed: status -12903");
  auto next = enc->encode_frame(frame(30), false);
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->key);
}

TEST(VtEncoder, LengthPrefixSizesThroughTheWholePath) {
  // 2-byte prefixes assemble like 4-byte ones; 3-byte prefixes pass the warm-up (it is
  // only inspected) and are refused when the first real frame is assembled.
  for (int size : {1, 2, 3}) {
    SCOPED_TRACE(size);
    fake::Script script;
    script.nal_length_size = size;
    fake::FakeSystem sys(script);
    auto enc = open_ok(sys);
    ASSERT_TRUE(enc);
    auto r = enc->encode(frame(100), false);
    if (size == 3) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "the encoder's output is malformed: nal length size is not 1, 2 or 4");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(*r);
    const auto units = units_of((*r)->data);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[2], (std::vector<uint8_t>{0x65, 0x9a, 1}));
  }
}

using enctest::Collector;

TEST(VtEncoder, DroppedOrRefusedFramesMakeTheNextOneKey) {
  fake::Script script;
  script.dropped = {3};  // the third real frame
  fake::FakeSystem sys(script);
  Collector got;
  auto enc = open_ok(sys);
  ASSERT_TRUE(enc);
  enc->set_sink(got.sink());
  // Each frame goes in once the one before came out or was reported dropped: handed over
  // while the slot is still taken, a frame the worker has not reached a frame interval later
  // would be dropped before the session sees it, as a busy machine can make happen.
  for (int i = 1; i <= 5; ++i) {
    auto r = enc->encode(frame(i * 100), false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    ASSERT_TRUE(sys.wait_outputs(0, size_t(i) + 1));  // the warm-up is output 0
  }
  ASSERT_TRUE(got.wait_for(4));
  std::vector<bool> keys;
  for (const auto& f : got.frames) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(got.frames[2].seq, 2u);  // the dropped frame takes no number

  // A sink that takes nothing has every frame asked for as a key frame.
  fake::FakeSystem sys2;
  Collector refusing;
  auto enc2 = open_ok(sys2);
  refusing.accept = false;
  enc2->set_sink(refusing.sink());
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(enc2->encode(frame(i * 100), false));
    ASSERT_TRUE(sys2.wait_outputs(0, size_t(i) + 1));  // the warm-up is output 0
  }
  for (const auto& f : refusing.frames) EXPECT_TRUE(f.key);
}

TEST(VtEncoder, CallbackFailuresAreHeldForTheNextEncode) {
  fake::Script script;
  script.callback_statuses = {{1, -12911}, {2, -12912}};
  fake::FakeSystem sys(script);
  Collector got;
  auto enc = open_ok(sys);
  ASSERT_TRUE(enc);
  enc->set_sink(got.sink());
  ASSERT_TRUE(enc->encode(frame(100), false));
  ASSERT_TRUE(sys.wait_outputs(0, 2));
  // Reported by the next encode (which then takes no frame), and only once.
  EXPECT_EQ(enc->encode(frame(200), false).error().message, "the output callback failed: status -12911");
  ASSERT_TRUE(enc->encode(frame(300), false));
  ASSERT_TRUE(sys.wait_outputs(0, 3));
  EXPECT_EQ(enc->encode(frame(400), false).error().message, "the output callback failed: status -12912");
  ASSERT_TRUE(enc->encode(frame(500), false));
  ASSERT_TRUE(got.wait_for(1));

  // The first failure held stays until it is taken.
  Shared shared(320, 240, Codec::H264);
  shared.fail(VtError::api("a", 1));
  shared.fail(VtError::api("b", 2));
  EXPECT_EQ(shared.take_failure()->message(), "a failed: status 1");
  EXPECT_FALSE(shared.take_failure());
}

TEST(VtEncoder, ABusySessionDropsTheFrameWithinAFrameInterval) {
  // The encoder is busy with frame 1 until the test lets it go (a minute at most, which only
  // a caller that waits for the encoder outlasts); frames come
  // every 1/60 s. The caller (the capture thread) must not wait for it: one frame may wait in
  // the slot, the others are dropped after at most a frame interval, all while frame 1 is
  // still being encoded. The encoder never saw them, so the stream goes on without a key
  // frame.
  fake::Script script;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool open = false;
    int finished = 0;
    void let_go() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  script.work = [gate](size_t index) {
    if (index == 0) return;  // the warm-up
    std::unique_lock lock(gate->mu);
    gate->started = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
    gate->open = true;  // once past the minute, the frames after it go through at once
    ++gate->finished;
  };
  auto finished = [gate] {
    std::lock_guard lock(gate->mu);
    return gate->finished;
  };
  fake::FakeSystem sys(script);
  Collector got;
  auto enc = open_ok(sys, EncoderParams{320, 240, 60, 1'000'000, Codec::H264});
  ASSERT_TRUE(enc);
  // Declared after the encoder, so it opens the gate before the encoder's worker is joined.
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->let_go(); }
  } opener{gate};
  enc->set_sink(got.sink());
  std::chrono::steady_clock::duration longest{};
  for (int i = 1; i <= 5; ++i) {
    const auto before = std::chrono::steady_clock::now();
    auto r = enc->encode(frame(i * 100), false);
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
    ASSERT_TRUE(r);
    EXPECT_EQ(finished(), 0) << "frame " << i << " waited for the encoder";
    // Frame 1 is under way before frame 2 takes the slot (a minute only catches a hang).
    if (i == 1) {
      std::unique_lock lock(gate->mu);
      ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->started; }));
    }
  }
  std::printf("the longest call took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
  gate->let_go();
  ASSERT_TRUE(got.wait_for(2));  // frames 1 and 2: the one encoding and the one in the slot
  ASSERT_TRUE(enc->encode(frame(600), false));
  ASSERT_TRUE(got.wait_for(3));
  const auto seen = sys.sessions()[0].frames;
  ASSERT_EQ(seen.size(), 4u);  // the warm-up, 1, 2 and 6
  EXPECT_EQ(seen[3].source_ref, 600);
  EXPECT_FALSE(seen[3].force_key);
  std::vector<bool> keys;
  for (const auto& f : got.frames) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false}));
}

TEST(VtEncoder, NoCallbackAfterTheEncoderIsGone) {
  fake::FakeSystem sys;
  auto enc = open_ok(sys);
  ASSERT_TRUE(enc);
  auto calls = std::make_shared<std::atomic<int>>(0);
  enc->set_sink([calls](EncodedFrame) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++*calls;
    return true;
  });
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(enc->encode(frame(i), false));
  enc.reset();
  const int at_drop = calls->load();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // room for a stray callback
  EXPECT_EQ(calls->load(), at_drop);
  EXPECT_TRUE(sys.sessions()[0].invalidated);
}

TEST(VtError, CallersSeeTheKindBesideTheText) {
  const Error e = VtError::api("VTSessionSetProperty(AverageBitRate)", -12900).to_error();
  EXPECT_EQ(e.kind, ErrorKind::Refused);
  EXPECT_EQ(e.message, "VTSessionSetProperty(AverageBitRate) failed: status -12900");
  EXPECT_EQ(VtError::no_pixel_buffer().to_error().kind, ErrorKind::NoPixelBuffer);
  EXPECT_EQ(VtError::size_changed(1, 2, 3, 4).to_error().kind, ErrorKind::SizeChanged);
  EXPECT_EQ(VtError::malformed("x").to_error().kind, ErrorKind::Malformed);
  EXPECT_EQ(VtError::no_encoder(Codec::H265).to_error().kind, ErrorKind::NoEncoder);
}

}  // namespace

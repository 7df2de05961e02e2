// Capability records, the probe of the system encoder and the choice of an encoder.

#include "encode/select.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "encode/compression/fake.h"
#include "encode/videotoolbox/probe.h"

namespace {

using namespace encode;
namespace cmp = encode::compression;
namespace fake = encode::compression::fake;

cmp::Dictionary entry(uint32_t codec, bool hardware, std::optional<int64_t> limit = std::nullopt) {
  cmp::Dictionary d{{cmp::key::kCodecType, cmp::Value(int64_t{codec})},
                    {cmp::key::kIsHardwareAccelerated, cmp::Value(hardware)}};
  if (limit) d[cmp::key::kInstanceLimit] = cmp::Value(*limit);
  return d;
}

BackendCaps backend(std::string name, std::vector<CodecCaps> codecs) {
  return BackendCaps{std::move(name), std::move(codecs), true, 0, 4};
}

TEST(Select, ProbeFindsTheLargestSizeThatOpensAndTheSessionBudget) {
  struct Case {
    const char* name;
    std::vector<cmp::Dictionary> list;
    std::vector<cmp::Status> creates;  // per create call, in probe order
    std::vector<cmp::Status> prepares;  // per created session, in probe order
    uint32_t max_width, max_height;    // what the encoder takes
    std::vector<CodecCaps> want;
    uint32_t sessions;
  };
  const Case cases[] = {
      {"both in hardware, no limits", {entry(cmp::kHvc1, true), entry(cmp::kAvc1, true)}, {}, {}, 4096, 2304,
       {{Codec::H265, 4096, 2304}, {Codec::H264, 4096, 2304}}, 4},
      {"software H.265 is not listed; H.264 probed in software",
       {entry(cmp::kHvc1, false), entry(cmp::kAvc1, false, 2)}, {}, {}, 4096, 2304, {{Codec::H264, 4096, 2304}}, 2},
      {"smallest limit of the usable entries",
       {entry(cmp::kHvc1, true, 3), entry(cmp::kAvc1, true, 5), entry(cmp::kAvc1, false, 1)}, {}, {}, 4096, 2304,
       {{Codec::H265, 4096, 2304}, {Codec::H264, 4096, 2304}}, 3},
      {"the first size that opens", {entry(cmp::kAvc1, true)}, {}, {}, 4096, 4096, {{Codec::H264, 4096, 4096}}, 4},
      // Each size has two attempts: refusing both at 7680x4320 leaves 4096x4096.
      {"refused attempts", {entry(cmp::kAvc1, true, 6)}, {-12908, -12908, -12908, -12908}, {}, 7680, 4320,
       {{Codec::H264, 4096, 4096}}, 6},
      // A session that is created but cannot be prepared did not open: both attempts at
      // 4096x4096 fail there, the first at 4096x2304 too, its low-latency attempt opens.
      {"refused at prepare", {entry(cmp::kAvc1, true)}, {}, {-12902, -12902, -12902}, 4096, 4096,
       {{Codec::H264, 4096, 2304}}, 4},
      {"nothing opens", {entry(cmp::kAvc1, true, 6)}, {}, {}, 1920, 1080, {}, 0},
      {"empty list", {}, {}, {}, 4096, 2304, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Script script;
    script.encoder_list = c.list;
    script.create_statuses = c.creates;
    script.prepare_statuses = c.prepares;
    script.max_width = c.max_width;
    script.max_height = c.max_height;
    fake::FakeSystem sys(script);
    const BackendCaps caps = videotoolbox::probe_uncached(sys, videotoolbox::read_encoder_list(sys));
    EXPECT_EQ(caps.backend, "videotoolbox");
    EXPECT_EQ(caps.codecs, c.want);
    EXPECT_EQ(caps.concurrent_sessions, c.sessions);
    EXPECT_TRUE(caps.accepts_bgra_texture);
    EXPECT_EQ(caps.max_fps, 0u);
    // Test encoders are dropped at once, before a frame: the first frame is what makes an
    // encoder allocate its frame-sized buffers.
    for (const auto& s : sys.sessions()) {
      EXPECT_TRUE(s.invalidated);
      EXPECT_TRUE(s.frames.empty());
    }
  }
}

// The x264/x265 backend: what the probe finds here is the size cap the backend keeps.
TEST(Select, ProbeOfTheLinuxEncoders) {
  auto sys = cmp::make_linux_system();
  const BackendCaps caps = videotoolbox::probe_uncached(*sys, videotoolbox::read_encoder_list(*sys));
  EXPECT_EQ(caps.codecs, (std::vector<CodecCaps>{{Codec::H265, 4096, 2304}, {Codec::H264, 4096, 2304}}));
  EXPECT_EQ(caps.concurrent_sessions, 4u);
}

TEST(Select, CapsAsJson) {
  const BackendCaps caps{"videotoolbox", {{Codec::H265, 8192, 8192}, {Codec::H264, 4096, 2304}}, true, 0, 4};
  EXPECT_EQ(common::json::write(to_json(caps)),
            R"({"backend":"videotoolbox","codecs":[{"codec":"h265","max_width":8192,"max_height":8192},)"
            R"({"codec":"h264","max_width":4096,"max_height":2304}],"accepts_bgra_texture":true,"max_fps":0,)"
            R"("concurrent_sessions":4})");
}

TEST(Select, ChainsFollowTierOrderAndSizes) {
  const std::vector<BackendCaps> list = {
      backend("other", {{Codec::H264, 8192, 8192}}),
      backend("videotoolbox", {{Codec::H265, 8192, 8192}, {Codec::H264, 4096, 2304}}),
      backend("third", {{Codec::H264, 1920, 1080}}),
  };
  const auto ordered = select::in_tier_order(list);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0]->backend, "videotoolbox");
  EXPECT_EQ(ordered[1]->backend, "other");  // equal positions keep their order
  EXPECT_EQ(ordered[2]->backend, "third");
  struct Case {
    Codec codec;
    uint32_t w, h;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Codec::H264, 3840, 2160, {"videotoolbox", "other"}},
      {Codec::H264, 4096, 4096, {"other"}},
      {Codec::H264, 1920, 1080, {"videotoolbox", "other", "third"}},
      {Codec::H265, 8192, 8192, {"videotoolbox"}},
      {Codec::H265, 8193, 100, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(select::chain_for(ordered, c.codec, c.w, c.h), c.want) << c.w << "x" << c.h;

  const auto cut = select::without(list, "videotoolbox");
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[1].backend, "videotoolbox");
  EXPECT_TRUE(cut[1].codecs.empty());
  EXPECT_EQ(cut[1].concurrent_sessions, 4u);
  EXPECT_EQ(select::chain_for(select::in_tier_order(cut), Codec::H265, 64, 64), std::vector<std::string>{});
  EXPECT_EQ(select::codec_caps(list).size(), 4u);
}

// A stand-in for the system encoder: a fixed record and a count of opens.
struct Stub {
  BackendCaps caps = backend("videotoolbox", {{Codec::H264, 4096, 2304}});
  int probes = 0, creates = 0;
  bool refuse = false;
  struct Null final : Encoder {
    common::Result<std::optional<EncodedFrame>, Error> encode(const capture::Frame&, bool) override {
      return std::optional<EncodedFrame>{};
    }
    void set_sink(Sink) override {}
    common::Status<Error> set_bitrate(uint32_t) override { return common::ok; }
  };
  select::Compiled compiled() {
    return {[this]() -> const BackendCaps& {
              ++probes;
              return caps;
            },
            [this](const EncoderParams&) -> common::Result<std::unique_ptr<Encoder>, Error> {
              ++creates;
              if (refuse) return common::err(Error{"VTCompressionSessionCreate failed: status -12908"});
              return std::unique_ptr<Encoder>(std::make_unique<Null>());
            }};
  }
};

TEST(Select, CreateProbesOnceAndReportsTheEncodersOwnError) {
  const EncoderParams fits{1920, 1080, 60, 8'000'000, Codec::H264};
  {
    Stub stub;
    std::vector<BackendCaps> list;
    auto made = select::create(list, fits, stub.compiled());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->first, "videotoolbox");
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(stub.probes, 1);
    // Already listed: no further probe.
    EXPECT_FALSE(select::probe_further(list, stub.compiled()));
    EXPECT_EQ(stub.probes, 1);
  }
  {
    Stub stub;
    stub.refuse = true;
    common::log::ScopedCapture logs;
    std::vector<BackendCaps> list;
    auto made = select::create(list, fits, stub.compiled());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "VTCompressionSessionCreate failed: status -12908");
    EXPECT_EQ(stub.creates, 1);
    EXPECT_EQ(logs.sink().count("kavro: encoder videotoolbox refused the session: VTCompressionSessionCreate failed: status -12908"), 1u);
  }
  {
    Stub stub;
    std::vector<BackendCaps> list;
    auto made = select::create(list, EncoderParams{4096, 4096, 60, 1, Codec::H264}, stub.compiled());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "no compiled encoder does H264 at 4096x4096");
    EXPECT_EQ(stub.creates, 0);
  }
  {
    // After the system encoder failed it is cut from the list: no probe again, no open.
    Stub stub;
    std::vector<BackendCaps> list = select::without({stub.caps}, "videotoolbox");
    auto made = select::create(list, fits, stub.compiled());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "no compiled encoder does H264 at 1920x1080");
    EXPECT_EQ(stub.probes, 0);
    EXPECT_EQ(list.size(), 1u);
  }
  {
    // Other names are known but not compiled in.
    Stub stub;
    std::vector<BackendCaps> list = {backend("elsewhere", {{Codec::H264, 8192, 8192}})};
    auto made = select::create(list, fits, stub.compiled());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->first, "videotoolbox");
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(select::probe_all({"elsewhere", "videotoolbox"}, stub.compiled()).size(), 1u);
  }
}

}  // namespace

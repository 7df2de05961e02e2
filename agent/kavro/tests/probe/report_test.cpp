#include "probe/report.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_backend.h"

namespace {

using encode::BackendCaps;
using encode::Codec;
using platform::fake::display;
using platform::fake::ScopedFake;

encode::select::Compiled answering(BackendCaps caps) {
  auto held = std::make_shared<BackendCaps>(std::move(caps));
  return {[held]() -> const BackendCaps& { return *held; },
          [](const encode::EncoderParams&) -> common::Result<std::unique_ptr<encode::Encoder>, encode::Error> {
            return common::err(encode::Error{"not in this test"});
          }};
}

BackendCaps vt(std::vector<encode::CodecCaps> codecs, std::uint32_t sessions = 3) {
  return BackendCaps{"videotoolbox", std::move(codecs), true, 60, sessions};
}

TEST(Probe, BothCodecsWithDisplays) {
  ScopedFake fake;
  fake->displays_ = {display(1, 0, 0, 1512, 982, 2), display(7, 1512, 0, 1920, 1080, 1)};
  auto r = probe::report(answering(vt({{Codec::H264, 4096, 2304}, {Codec::H265, 4096, 2304}, {Codec::H264, 3840, 4096}})));
  EXPECT_EQ(probe::write(r),
            R"({"version":"4.1.24","os_family":"macos","arch":"arm64",)"
            R"("adapters":[{"description":"apple gpu","vendor":"apple","vendor_id":4203,"outputs":2,"software":false}],)"
            R"("capture":true,"sources":["display-1","display-7"],)"
            R"("encoders":[{"backend":"videotoolbox","codecs":[{"codec":"h264","max_width":4096,"max_height":2304},)"
            R"({"codec":"h265","max_width":4096,"max_height":2304},{"codec":"h264","max_width":3840,"max_height":4096}],)"
            R"("accepts_bgra_texture":true,"max_fps":60,"concurrent_sessions":3}],)"
            R"("codecs":[{"codec":"h265","max_width":4096,"max_height":2304},{"codec":"h264","max_width":4096,"max_height":4096}],)"
            R"("fallback_chain":[{"codec":"h265","backends":["videotoolbox"]},{"codec":"h264","backends":["videotoolbox"]}],)"
            R"("encoder_budget":3})");
}

TEST(Probe, PartialAndEmptyMachines) {
  {
    // H.264 only, no display, a backend that names no session count: still a budget of 1.
    ScopedFake fake;
    fake->displays_ = {};
    auto r = probe::report(answering(vt({{Codec::H264, 1920, 1080}}, 0)));
    ASSERT_EQ(r.codecs.size(), 1u);
    EXPECT_EQ(r.codecs[0].codec, Codec::H264);
    ASSERT_EQ(r.fallback_chain.size(), 1u);
    EXPECT_EQ(r.fallback_chain[0].codec, Codec::H264);
    EXPECT_EQ(r.encoder_budget, 1u);
    EXPECT_FALSE(r.capture);
    EXPECT_TRUE(r.sources.empty());
    EXPECT_EQ(r.adapters.at(0).outputs, 0u);
  }
  {
    // A backend that answers without a codec is listed and counts for nothing else.
    ScopedFake fake;
    auto r = probe::report(answering(vt({})));
    EXPECT_EQ(r.encoders.size(), 1u);
    EXPECT_TRUE(r.codecs.empty());
    EXPECT_TRUE(r.fallback_chain.empty());
    EXPECT_EQ(r.encoder_budget, 0u);
  }
}

}  // namespace

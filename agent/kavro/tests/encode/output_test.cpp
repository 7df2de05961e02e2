// Turning the session's length-prefixed samples into numbered Annex-B access units.

#include "encode/videotoolbox/output.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "encode/compression/fake.h"
#include "encode/h264_sps.h"

namespace {

using namespace encode;
using namespace encode::videotoolbox;
namespace cmp = encode::compression;
namespace fake = encode::compression::fake;
using Bytes = std::vector<uint8_t>;

Bytes annexb(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes prefixed(int size, std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    for (int i = size - 1; i >= 0; --i) out.push_back(uint8_t((u.size() >> (8 * i)) & 0xff));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

const Bytes kSlice = {0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kSlice2 = {0x41, 0x9a, 0x02};

TEST(Output, SplitsEveryPrefixSizeAndRefusesBadData) {
  struct Case {
    const char* name;
    int prefix;
    Bytes data;
    const char* error;  // nullptr: assembles to kSlice then kSlice2
  };
  Bytes long_unit(300, 0x41);
  const Case cases[] = {
      {"1-byte", 1, prefixed(1, {kSlice, kSlice2}), nullptr},
      {"2-byte", 2, prefixed(2, {kSlice, kSlice2}), nullptr},
      {"4-byte", 4, prefixed(4, {kSlice, kSlice2}), nullptr},
      {"empty units carry nothing", 4, prefixed(4, {kSlice, {}, kSlice2, {}}), nullptr},
      {"3-byte", 3, prefixed(3, {kSlice}), "nal length size is not 1, 2 or 4"},
      {"0-byte", 0, prefixed(4, {kSlice}), "nal length size is not 1, 2 or 4"},
      {"ends inside a prefix", 4, Bytes{0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x21, 0, 0}, "a truncated nal length"},
      {"runs past the end", 2, Bytes{0, 6, 0x65, 0x88, 0x84, 0x00, 0x21}, "a nal longer than its access unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shared shared(64, 48, Codec::H264);
    Raw raw;
    raw.data = c.data;
    raw.nal_length_size = c.prefix;
    raw.capture_ts = 7;
    raw.output_ts = 9;
    auto r = shared.assemble(raw);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::string("the encoder's output is malformed: ") + c.error);
      // A failed assembly takes no number.
      raw.data = prefixed(4, {kSlice});
      raw.nal_length_size = 4;
      EXPECT_EQ(shared.assemble(raw)->seq, 0u);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->data, annexb({kSlice, kSlice2}));
      EXPECT_EQ(r->seq, 0u);
      EXPECT_EQ(r->capture_ts, 7);
      EXPECT_EQ(r->output_ts, 9);
      EXPECT_EQ(r->width, 64u);
      EXPECT_EQ(r->height, 48u);
      EXPECT_EQ(shared.assemble(raw)->seq, 1u);
    }
  }
  // Units of 256 bytes and more need both bytes of a 2-byte prefix.
  Shared shared(64, 48, Codec::H264);
  Raw raw;
  raw.data = prefixed(2, {long_unit, kSlice});
  raw.nal_length_size = 2;
  EXPECT_EQ(shared.assemble(raw)->data, annexb({long_unit, kSlice}));
}

Bytes sps_declaring_no_reordering() {
  // The fake's SPS, rewritten once: it then carries a restriction with no reordering.
  return *h264_sps::with_restriction(fake::h264_sps_without_vui(64, 48));
}

TEST(Output, SpsHandlingIsDecidedOncePerSession) {
  const Bytes no_vui = fake::h264_sps_without_vui(64, 48);
  const Bytes rewritten = *h264_sps::with_restriction(no_vui);
  const Bytes broken = {0x67, 0x4d};
  const Bytes pps = fake::h264_pps();
  struct Case {
    const char* name;
    Bytes first, later;
    Bytes want_first, want_later;
    const char* log;
  };
  const Case cases[] = {
      {"no restriction: every sps rewritten", no_vui, no_vui, rewritten, rewritten,
       "kavro: videotoolbox's sps lacks the bitstream restriction; rewriting every sps"},
      {"declares no reordering: none rewritten", sps_declaring_no_reordering(), no_vui, sps_declaring_no_reordering(),
       no_vui, "kavro: videotoolbox's sps declares no reordering"},
      {"does not parse: sent as it is", broken, no_vui, broken, no_vui,
       "kavro: videotoolbox's sps did not parse; sent as it is"},
      {"rewrite fails later: sent as it is", no_vui, broken, rewritten, broken,
       "kavro: an sps could not be rewritten; sent as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::log::ScopedCapture logs;
    Shared shared(64, 48, Codec::H264);
    Raw key;
    key.key = true;
    key.parameter_sets = {c.first, pps};
    key.data = prefixed(4, {kSlice});
    EXPECT_EQ(shared.assemble(key)->data, annexb({c.want_first, pps, kSlice}));
    // An SPS inside the sample data is handled the same way.
    Raw in_data;
    in_data.data = prefixed(4, {c.later, kSlice});
    EXPECT_EQ(shared.assemble(in_data)->data, annexb({c.want_later, kSlice}));
    EXPECT_EQ(logs.sink().count(c.log), 1u);
  }
  // H.265 parameter sets are never touched (type 33 is not an H.264 SPS, nor is 0x67 there).
  Shared hevc(64, 48, Codec::H265);
  Raw raw;
  raw.parameter_sets = {{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}, no_vui};
  raw.data = prefixed(4, {{0x26, 0x01, 0xaf}});
  EXPECT_EQ(hevc.assemble(raw)->data, annexb({{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}, no_vui, {0x26, 0x01, 0xaf}}));
}

TEST(Output, CallbackBuildsRawOutputsOrFailures) {
  auto fd = [](auto&& change) {
    auto d = std::make_shared<cmp::FormatDescription>();
    d->codec = cmp::kAvc1;
    d->parameter_sets = {{0x67, 0x01}, {0x68, 0x02}};
    d->nal_length_size = 2;
    change(*d);
    return d;
  };
  auto none = [](cmp::FormatDescription&) {};
  auto sample = [&](std::optional<std::vector<cmp::Dictionary>> att, std::shared_ptr<cmp::FormatDescription> f) {
    cmp::SampleBuffer s;
    s.attachments = std::move(att);
    s.format = std::move(f);
    s.data = prefixed(2, {kSlice});
    return s;
  };
  const cmp::Dictionary not_sync{{cmp::key::kNotSync, cmp::Value(true)}};
  struct Case {
    const char* name;
    cmp::Status status;
    uint32_t flags;
    std::optional<cmp::SampleBuffer> sample;
    const char* error;  // or "dropped", or nullptr for a raw output
    bool key;
  };
  cmp::SampleBuffer no_data = sample(std::nullopt, fd(none));
  no_data.data.reset();
  cmp::SampleBuffer copy_fails = sample(std::nullopt, fd(none));
  copy_fails.copy_status = -12700;
  const Case cases[] = {
      {"no attachments: key", 0, 0, sample(std::nullopt, fd(none)), nullptr, true},
      {"empty attachments: key", 0, 0, sample(std::vector<cmp::Dictionary>{}, fd(none)), nullptr, true},
      {"not sync", 0, 0, sample(std::vector{not_sync}, fd(none)), nullptr, false},
      {"not sync as a number: key", 0, 0,
       sample(std::vector{cmp::Dictionary{{cmp::key::kNotSync, cmp::Value(1)}}}, fd(none)), nullptr, true},
      {"status", -12911, 0, sample(std::nullopt, fd(none)), "the output callback failed: status -12911", false},
      {"dropped flag", 0, cmp::kFrameDropped, sample(std::nullopt, fd(none)), "dropped", false},
      {"no sample", 0, 0, std::nullopt, "dropped", false},
      {"no format", 0, 0, sample(std::nullopt, nullptr), "the encoder's output is malformed: no format description",
       false},
      {"query fails", 0, 0, sample(std::nullopt, fd([](auto& d) { d.query_status = -12710; })),
       "CMVideoFormatDescriptionGetParameterSetAtIndex failed: status -12710", false},
      {"negative prefix", 0, 0, sample(std::nullopt, fd([](auto& d) { d.nal_length_size = -1; })),
       "the encoder's output is malformed: negative nal length size", false},
      {"empty parameter set", 0, 0, sample(std::nullopt, fd([](auto& d) { d.parameter_sets[1].clear(); })),
       "the encoder's output is malformed: a parameter set with no bytes", false},
      {"empty set on a non-key frame is not read", 0, 0,
       sample(std::vector{not_sync}, fd([](auto& d) { d.parameter_sets[1].clear(); })), nullptr, false},
      {"no data buffer", 0, 0, no_data, "the encoder's output is malformed: no data buffer", false},
      {"copy fails", 0, 0, copy_fails, "CMBlockBufferCopyDataBytes failed: status -12700", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shared shared(64, 48, Codec::H264);
    on_output(&shared, 1234, c.status, c.flags, c.sample ? &*c.sample : nullptr);
    auto outs = shared.take();
    ASSERT_TRUE(outs);
    ASSERT_EQ(outs->size(), 1u);
    const Output& o = outs->front();
    if (!c.error) {
      ASSERT_TRUE(std::holds_alternative<Raw>(o));
      const Raw& raw = std::get<Raw>(o);
      EXPECT_EQ(raw.key, c.key);
      EXPECT_EQ(raw.capture_ts, 1234);
      EXPECT_GT(raw.output_ts, 0);
      EXPECT_EQ(raw.nal_length_size, 2);
      EXPECT_EQ(raw.parameter_sets.size(), c.key ? 2u : 0u);
      EXPECT_EQ(raw.data, prefixed(2, {kSlice}));
    } else if (std::string(c.error) == "dropped") {
      EXPECT_TRUE(std::holds_alternative<Dropped>(o));
    } else {
      ASSERT_TRUE(std::holds_alternative<VtError>(o));
      EXPECT_EQ(std::get<VtError>(o).message(), c.error);
    }
    EXPECT_TRUE(shared.take()->empty());
  }
  // Without a reference value the callback does nothing.
  on_output(nullptr, 1, 0, 0, nullptr);
}

}  // namespace

// The SPS rewrite on streams that ffmpeg's libx264 made, checked by ffmpeg's decoder
// and bitstream tracer.

#include <gtest/gtest.h>

#include "encode/h264_sps.h"
#include "support.h"

namespace {

using namespace encode::h264_sps;

// Drops the VUI of an SPS: the fields up to vui_parameters_present_flag, then a 0.
std::vector<uint8_t> strip_vui(const std::vector<uint8_t>& unit) {
  const auto rbsp = unescape(std::span(unit).subspan(1));
  auto parsed = parse_rbsp(rbsp);
  if (!parsed) return unit;
  BitWriter w;
  w.copy_bits(rbsp.data(), parsed->vui_flag_at);
  w.bit(false);
  w.bit(true);
  while (w.bits() % 8) w.bit(false);
  std::vector<uint8_t> out{unit[0]};
  escape_into(out, w.bytes());
  return out;
}

// Gives a High-profile SPS scaling lists of its own (all eight, each the default list),
// the form libx264 never writes itself.
std::vector<uint8_t> add_scaling_matrix(const std::vector<uint8_t>& unit) {
  const auto rbsp = unescape(std::span(unit).subspan(1));
  if (rbsp.size() < 4 || rbsp[0] != 100) return unit;
  BitReader r(rbsp.data(), rbsp.size());
  r.u(24);
  r.ue();
  if (r.ue() == 3u) r.u(1);
  r.ue();
  r.ue();
  r.u(1);
  const size_t flag_at = r.pos();
  size_t end = rbsp.size() * 8;  // the last 1 bit is the stop bit
  while (end > 0 && !((rbsp[(end - 1) / 8] >> (7 - (end - 1) % 8)) & 1)) --end;
  BitWriter w;
  w.copy_bits(rbsp.data(), flag_at);
  w.bit(true);
  for (int i = 0; i < 8; ++i) {
    w.bit(true);  // present
    w.ue(16);     // delta_scale -8: the next scale is 0 at once, which selects the default list
  }
  for (size_t i = flag_at + 1; i < end; ++i) w.bit((rbsp[i / 8] >> (7 - i % 8)) & 1);
  while (w.bits() % 8) w.bit(false);
  std::vector<uint8_t> out{unit[0]};
  escape_into(out, w.bytes());
  return out;
}

std::vector<uint8_t> map_sps(const std::vector<uint8_t>& stream,
                             const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>& f) {
  auto units = enctest::split_annexb(stream);
  for (auto& u : units)
    if (!u.empty() && (u[0] & 0x1f) == 7) u = f(u);
  return enctest::join_annexb(units);
}

std::vector<std::string> frame_md5s(const std::string& path) {
  const std::string out = enctest::run("ffmpeg -hide_banner -v error -f h264 -i " + path + " -f framemd5 -");
  std::vector<std::string> md5s;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') md5s.push_back(line.substr(line.rfind(',') + 1));
  return md5s;
}

// The SPS syntax elements, as traced, of the first packet.
std::vector<std::pair<std::string, long>> sps_fields(const std::string& path) {
  auto packets = enctest::trace(path, "h264");
  std::vector<std::pair<std::string, long>> out;
  if (packets.empty()) return out;
  for (const auto& f : packets[0].fields) {
    if (f.first == "nal_unit_type" && f.second != 7 && !out.empty()) break;  // past the SPS
    out.push_back(f);
  }
  return out;
}

long field(const std::vector<std::pair<std::string, long>>& fields, const std::string& name) {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return -1;
}

TEST(H264SpsInterop, RewrittenStreamsDecodeToTheSameFrames) {
  struct Fixture {
    const char* name;
    const char* x264;  // encoder options
    std::vector<uint8_t> (*prepare)(const std::vector<uint8_t>&);  // changes the SPS first
    long reorder_before;  // -1: no restriction in the input
  };
  const Fixture fixtures[] = {
      {"two b-frames", "-bf 2 -profile:v main", nullptr, 2},
      {"scaling matrix", "-bf 0 -profile:v high -x264-params cqm=jvt", add_scaling_matrix, 0},
      {"no vui", "-bf 0 -profile:v main", strip_vui, -1},
  };
  enctest::TempDir dir;
  for (const auto& fx : fixtures) {
    SCOPED_TRACE(fx.name);
    const std::string original = dir.file("in.h264"), rewritten = dir.file("out.h264");
    enctest::run(std::string("ffmpeg -hide_banner -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 12 ") +
                 "-pix_fmt yuv420p -c:v libx264 -g 6 " + fx.x264 + " -y " + original);
    auto stream = enctest::read_file(original);
    ASSERT_FALSE(stream.empty());
    const bool strip = fx.prepare == strip_vui;
    if (fx.prepare) {
      stream = map_sps(stream, fx.prepare);
      enctest::write_file(original, stream);
    }
    size_t rewrites = 0;
    enctest::write_file(rewritten, map_sps(stream, [&](const std::vector<uint8_t>& u) {
                          auto r = with_restriction(u);
                          EXPECT_TRUE(r);
                          ++rewrites;
                          return r ? *r : u;
                        }));
    EXPECT_EQ(rewrites, 2u);  // one SPS per key frame

    const auto before = sps_fields(original), after = sps_fields(rewritten);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(field(before, "vui_parameters_present_flag"), strip ? 0 : 1);
    if (fx.name == std::string("scaling matrix")) {
      EXPECT_EQ(field(before, "seq_scaling_matrix_present_flag"), 1);
    }
    EXPECT_EQ(field(before, "max_num_reorder_frames"), fx.reorder_before);
    // Every field before the restriction (before the VUI when there was none) is unchanged.
    const std::string stop = strip ? "vui_parameters_present_flag" : "bitstream_restriction_flag";
    size_t n = 0;
    while (n < before.size() && before[n].first != stop) ++n;
    ASSERT_LT(n, before.size());
    ASSERT_GE(after.size(), n);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + long(n), after.begin()));
    EXPECT_EQ(field(after, "bitstream_restriction_flag"), 1);
    EXPECT_EQ(field(after, "max_num_reorder_frames"), 0);
    EXPECT_EQ(field(after, "max_dec_frame_buffering"), field(before, "max_num_ref_frames"));
    if (strip) {
      EXPECT_EQ(field(after, "timing_info_present_flag"), 0);
      EXPECT_EQ(field(after, "log2_max_mv_length_horizontal"), 16);
    } else {
      EXPECT_EQ(field(after, "log2_max_mv_length_horizontal"), field(before, "log2_max_mv_length_horizontal"));
      EXPECT_EQ(field(after, "num_units_in_tick"), field(before, "num_units_in_tick"));
    }

    const auto md5_before = frame_md5s(original), md5_after = frame_md5s(rewritten);
    EXPECT_EQ(md5_before.size(), 12u);
    if (fx.reorder_before > 0) {
      // A stream that does reorder now claims it does not; every picture still decodes
      // to the same pixels, only the output order may differ.
      auto a = md5_before, b = md5_after;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b);
    } else {
      EXPECT_EQ(md5_before, md5_after);
    }
  }
}

}  // namespace

#include "encode/h264_sps.h"

#include <gtest/gtest.h>

using namespace encode::h264_sps;

namespace {

std::vector<uint8_t> bits(const char* pattern) {
  BitWriter w;
  for (const char* p = pattern; *p; ++p)
    if (*p == '0' || *p == '1') w.bit(*p == '1');
  return w.bytes();
}

TEST(H264Sps, ExpGolombCodes) {
  struct Case {
    uint32_t value;
    const char* code;
  };
  const Case cases[] = {{0, "1"}, {1, "010"}, {2, "011"}, {3, "00100"}, {7, "0001000"}, {254, "000000011111111"}};
  for (const auto& c : cases) {
    BitWriter w;
    w.ue(c.value);
    EXPECT_EQ(w.bytes(), bits(c.code)) << c.value;
    BitReader r(w.bytes().data(), w.bytes().size());
    EXPECT_EQ(r.ue(), c.value);
  }
  for (uint32_t v : {0x7fffffffu, 0xfffffffeu}) {
    BitWriter w;
    w.ue(v);
    BitReader r(w.bytes().data(), w.bytes().size());
    EXPECT_EQ(r.ue(), v);
  }
  // 32 leading zeros are too many; a code cut short fails too.
  const std::vector<uint8_t> zeros = {0, 0, 0, 0, 0x80, 0, 0, 0, 0};
  EXPECT_FALSE(BitReader(zeros.data(), zeros.size()).ue());
  const std::vector<uint8_t> cut = {0x00, 0x10};  // 11 zeros, a one, then too few bits
  EXPECT_FALSE(BitReader(cut.data(), cut.size()).ue());
  EXPECT_FALSE(BitReader(cut.data(), cut.size()).u(17));
}

TEST(H264Sps, EmulationPrevention) {
  struct Case {
    std::vector<uint8_t> rbsp, escaped;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x01, 0x00, 0x00, 0x02}, {0x00, 0x01, 0x00, 0x00, 0x03, 0x02}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    escape_into(out, c.rbsp);
    EXPECT_EQ(out, c.escaped);
    EXPECT_EQ(unescape(out), c.rbsp);
  }
}

// A hand-built SPS RBSP: the fields every SPS has, and the VUI variants the rewrite
// must tell apart.
struct SpsSpec {
  uint32_t profile = 77;
  bool scaling_matrix = false;
  uint32_t poc_type = 0;
  uint32_t refs = 3;
  bool crop = true;
  bool vui = false;
  bool timing = false;
  bool hrd = false;
  std::optional<Restriction> restriction;
};

std::vector<uint8_t> build(const SpsSpec& s, size_t* vui_flag_at = nullptr, size_t* restriction_at = nullptr) {
  BitWriter w;
  w.u(8, s.profile);
  w.u(8, 0);
  w.u(8, 40);
  w.ue(0);
  if (s.profile == 100) {
    w.ue(1);  // 4:2:0
    w.ue(0);
    w.ue(0);
    w.bit(false);
    w.bit(s.scaling_matrix);
    if (s.scaling_matrix)
      for (int i = 0; i < 8; ++i) {
        w.bit(i % 2 == 0);
        if (i % 2 == 0)
          for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.ue(j % 3 == 0 ? 2 : 1);  // deltas +1, -1, ...
      }
  }
  w.ue(0);
  w.ue(s.poc_type);
  if (s.poc_type == 0) w.ue(2);
  if (s.poc_type == 1) {
    w.bit(false);
    w.ue(1);
    w.ue(2);
    w.ue(2);
    w.ue(3);
    w.ue(4);
  }
  w.ue(s.refs);
  w.bit(false);
  w.ue(119);  // 1920
  w.ue(67);   // 1088
  w.bit(true);
  w.bit(true);
  w.bit(s.crop);
  if (s.crop) {
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(4);
  }
  if (vui_flag_at) *vui_flag_at = w.bits();
  w.bit(s.vui);
  if (s.vui) {
    w.bit(true);  // aspect ratio: extended SAR
    w.u(8, 255);
    w.u(16, 4);
    w.u(16, 3);
    w.bit(false);
    w.bit(true);  // video signal type with colour description
    w.u(3, 5);
    w.bit(false);
    w.bit(true);
    w.u(8, 1);
    w.u(8, 1);
    w.u(8, 1);
    w.bit(false);
    w.bit(s.timing);
    if (s.timing) {
      w.u(32, 1);
      w.u(32, 120);
      w.bit(true);
    }
    w.bit(s.hrd);  // nal hrd
    if (s.hrd) {
      w.ue(1);
      w.u(4, 2);
      w.u(4, 3);
      for (int i = 0; i < 2; ++i) {
        w.ue(1000);
        w.ue(2000);
        w.bit(true);
      }
      for (int i = 0; i < 4; ++i) w.u(5, 23);
    }
    w.bit(false);  // vcl hrd
    if (s.hrd) w.bit(false);
    w.bit(false);
    if (restriction_at) *restriction_at = w.bits();
    w.bit(s.restriction.has_value());
    if (s.restriction) {
      const Restriction& r = *s.restriction;
      w.bit(r.motion_vectors_over_pic_boundaries);
      for (uint32_t v : {r.max_bytes_per_pic_denom, r.max_bits_per_mb_denom, r.log2_max_mv_length_horizontal,
                         r.log2_max_mv_length_vertical, r.max_num_reorder_frames, r.max_dec_frame_buffering})
        w.ue(v);
    }
  }
  w.bit(true);
  while (w.bits() % 8) w.bit(false);
  return w.bytes();
}

std::vector<uint8_t> nal(const std::vector<uint8_t>& rbsp, uint8_t header = 0x67) {
  std::vector<uint8_t> out{header};
  escape_into(out, rbsp);
  return out;
}

bool same_bits(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (((a[i / 8] >> (7 - i % 8)) & 1) != ((b[i / 8] >> (7 - i % 8)) & 1)) return false;
  return true;
}

TEST(H264Sps, RewriteDeclaresNoReorderingAndKeepsEarlierFields) {
  const Restriction defaults{true, 2, 1, 16, 16, 0, 0};
  struct Case {
    const char* name;
    SpsSpec fields;
    Restriction want;  // max_dec_frame_buffering is filled from refs
  };
  const Case cases[] = {
      {"main 1080p without vui", SpsSpec{}, defaults},
      {"vui with timing, no restriction", {.vui = true, .timing = true, .restriction = {}}, defaults},
      {"restriction allowing 2 reorder frames",
       {.refs = 4, .vui = true, .restriction = Restriction{false, 0, 5, 10, 11, 2, 4}},
       {false, 0, 5, 10, 11, 0, 0}},
      {"high profile with scaling lists", {.profile = 100, .scaling_matrix = true, .vui = true, .restriction = {}}, defaults},
      {"poc type 1 and hrd parameters", {.poc_type = 1, .crop = false, .vui = true, .timing = true, .hrd = true, .restriction = {}},
       defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t vui_at = 0, restriction_at = 0;
    const auto rbsp = build(c.fields, &vui_at, &restriction_at);
    auto parsed = parse_rbsp(rbsp);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->max_num_ref_frames, c.fields.refs);
    EXPECT_EQ(parsed->vui_flag_at, vui_at);
    EXPECT_EQ(parsed->vui.has_value(), c.fields.vui);
    if (c.fields.vui) {
      EXPECT_EQ(parsed->vui->restriction_flag_at, restriction_at);
    }

    auto out = with_restriction(nal(rbsp));
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0], 0x67);
    const auto new_rbsp = unescape(std::span(*out).subspan(1));
    auto again = parse_rbsp(new_rbsp);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->vui);
    ASSERT_TRUE(again->restriction);
    Restriction want = c.want;
    want.max_dec_frame_buffering = c.fields.refs;
    EXPECT_EQ(*again->restriction, want);
    EXPECT_TRUE(same_bits(rbsp, new_rbsp, c.fields.vui ? restriction_at : vui_at));
    if (!c.fields.vui) {
      // vui_parameters_present_flag, then eight zero flags, then the restriction flag.
      EXPECT_EQ(again->vui->restriction_flag_at, vui_at + 9);
      BitReader r(new_rbsp.data(), new_rbsp.size());
      for (size_t i = 0; i < vui_at; ++i) ASSERT_TRUE(r.u(1));
      EXPECT_EQ(r.u(9), 0x100u);
    }
    // Rewriting again changes nothing further.
    EXPECT_EQ(with_restriction(*out), out);
  }
}

TEST(H264Sps, RefusesWhatIsNotAWholeSps) {
  const auto good = nal(build({}));
  std::vector<uint8_t> cut(good.begin(), good.begin() + 6);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"pps", nal(build({}), 0x68)},
      {"header only", {0x67}},
      {"under 3 bytes", {0x67, 0x4d, 0x00}},
      {"ends early", cut},
  };
  for (const auto& [name, unit] : cases) EXPECT_FALSE(with_restriction(unit)) << name;
  EXPECT_FALSE(parse_rbsp(std::vector<uint8_t>{0x4d, 0x00}));
}

}  // namespace

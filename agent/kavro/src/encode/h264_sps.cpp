#include "encode/h264_sps.h"

namespace encode::h264_sps {

std::optional<uint32_t> BitReader::u(unsigned n) {
  if (n > 32 || size_ * 8 - pos_ < n) return std::nullopt;
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i, ++pos_) v = v << 1 | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> BitReader::ue() {
  unsigned zeros = 0;
  for (;;) {
    auto b = u(1);
    if (!b) return std::nullopt;
    if (*b) break;
    if (++zeros > 31) return std::nullopt;
  }
  if (zeros == 0) return 0u;
  auto rest = u(zeros);
  if (!rest) return std::nullopt;
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *rest);
}

bool BitReader::se() { return ue().has_value(); }

void BitWriter::bit(bool b) {
  if (bits_ % 8 == 0) bytes_.push_back(0);
  if (b) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
  ++bits_;
}

void BitWriter::u(unsigned n, uint32_t v) {
  for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
}

void BitWriter::ue(uint32_t v) {
  const uint64_t x = uint64_t{v} + 1;
  unsigned len = 0;
  while ((x >> len) != 0) ++len;
  for (unsigned i = 1; i < len; ++i) bit(false);
  for (unsigned i = len; i-- > 0;) bit((x >> i) & 1);
}

void BitWriter::copy_bits(const uint8_t* data, size_t nbits) {
  for (size_t i = 0; i < nbits; ++i) bit((data[i / 8] >> (7 - i % 8)) & 1);
}

std::vector<uint8_t> unescape(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size());
  unsigned zeros = 0;
  for (uint8_t b : payload) {
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

void escape_into(std::vector<uint8_t>& out, std::span<const uint8_t> rbsp) {
  unsigned zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b < 0x04) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

bool skip_scaling_list(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      // se() only reports whether the code was there; the value decides when the list
      // ends, so read it here.
      auto code = r.ue();
      if (!code) return false;
      int64_t delta = (*code & 1) ? (int64_t{*code} + 1) / 2 : -(int64_t{*code} / 2);
      next = static_cast<int>(((last + delta) % 256 + 256) % 256);
    }
    if (next != 0) last = next;
  }
  return true;
}

bool skip_hrd_parameters(BitReader& r) {
  auto cpb_cnt_minus1 = r.ue();
  if (!cpb_cnt_minus1 || !r.u(4) || !r.u(4)) return false;
  for (uint64_t i = 0; i <= *cpb_cnt_minus1; ++i)
    if (!r.ue() || !r.ue() || !r.u(1)) return false;
  return r.u(5) && r.u(5) && r.u(5) && r.u(5);
}

namespace {

bool has_chroma_fields(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

#define READ(dst, expr)         \
  auto dst = (expr);            \
  if (!dst) return std::nullopt

#define SKIP(expr) \
  if (!(expr)) return std::nullopt

}  // namespace

std::optional<ParsedSps> parse_rbsp(std::span<const uint8_t> rbsp) {
  if (rbsp.size() < 3) return std::nullopt;
  const uint32_t profile_idc = rbsp[0];
  BitReader r(rbsp.data(), rbsp.size());
  SKIP(r.u(24));
  SKIP(r.ue());  // seq_parameter_set_id
  if (has_chroma_fields(profile_idc)) {
    READ(chroma_format_idc, r.ue());
    if (*chroma_format_idc == 3) SKIP(r.u(1));
    SKIP(r.ue());
    SKIP(r.ue());
    SKIP(r.u(1));
    READ(matrix, r.u(1));
    if (*matrix) {
      const int lists = *chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        READ(present, r.u(1));
        if (*present) SKIP(skip_scaling_list(r, i < 6 ? 16 : 64));
      }
    }
  }
  SKIP(r.ue());  // log2_max_frame_num_minus4
  READ(poc_type, r.ue());
  if (*poc_type == 0) {
    SKIP(r.ue());
  } else if (*poc_type == 1) {
    SKIP(r.u(1));
    SKIP(r.se());
    SKIP(r.se());
    READ(cycle, r.ue());
    for (uint64_t i = 0; i < *cycle; ++i) SKIP(r.se());
  }
  ParsedSps out;
  READ(refs, r.ue());
  out.max_num_ref_frames = *refs;
  SKIP(r.u(1));
  SKIP(r.ue());
  SKIP(r.ue());
  READ(frame_mbs_only, r.u(1));
  if (!*frame_mbs_only) SKIP(r.u(1));
  SKIP(r.u(1));
  READ(cropping, r.u(1));
  if (*cropping)
    for (int i = 0; i < 4; ++i) SKIP(r.ue());
  out.vui_flag_at = r.pos();
  READ(vui_present, r.u(1));
  if (!*vui_present) return out;

  READ(aspect, r.u(1));
  if (*aspect) {
    READ(idc, r.u(8));
    if (*idc == 255) SKIP(r.u(32));
  }
  READ(overscan, r.u(1));
  if (*overscan) SKIP(r.u(1));
  READ(signal_type, r.u(1));
  if (*signal_type) {
    SKIP(r.u(4));
    READ(colour, r.u(1));
    if (*colour) SKIP(r.u(24));
  }
  READ(chroma_loc, r.u(1));
  if (*chroma_loc) {
    SKIP(r.ue());
    SKIP(r.ue());
  }
  READ(timing, r.u(1));
  if (*timing) {
    SKIP(r.u(32));
    SKIP(r.u(32));
    SKIP(r.u(1));
  }
  READ(nal_hrd, r.u(1));
  if (*nal_hrd) SKIP(skip_hrd_parameters(r));
  READ(vcl_hrd, r.u(1));
  if (*vcl_hrd) SKIP(skip_hrd_parameters(r));
  if (*nal_hrd || *vcl_hrd) SKIP(r.u(1));
  SKIP(r.u(1));  // pic_struct_present_flag
  out.vui = Vui{r.pos()};
  READ(restricted, r.u(1));
  if (*restricted) {
    Restriction rs;
    READ(mv, r.u(1));
    rs.motion_vectors_over_pic_boundaries = *mv != 0;
    uint32_t* fields[] = {&rs.max_bytes_per_pic_denom,        &rs.max_bits_per_mb_denom,
                          &rs.log2_max_mv_length_horizontal, &rs.log2_max_mv_length_vertical,
                          &rs.max_num_reorder_frames,        &rs.max_dec_frame_buffering};
    for (uint32_t* f : fields) {
      READ(v, r.ue());
      *f = *v;
    }
    out.restriction = rs;
  }
  return out;
}

#undef READ
#undef SKIP

std::optional<std::vector<uint8_t>> with_restriction(std::span<const uint8_t> nal) {
  if (nal.empty() || (nal[0] & 0x1f) != 7) return std::nullopt;
  const std::vector<uint8_t> rbsp = unescape(nal.subspan(1));
  auto sps = parse_rbsp(rbsp);
  if (!sps) return std::nullopt;

  BitWriter w;
  if (sps->vui) {
    w.copy_bits(rbsp.data(), sps->vui->restriction_flag_at);
  } else {
    w.copy_bits(rbsp.data(), sps->vui_flag_at);
    w.bit(true);
    for (int i = 0; i < 8; ++i) w.bit(false);
  }
  Restriction rs = sps->restriction.value_or(Restriction{});
  rs.max_num_reorder_frames = 0;
  rs.max_dec_frame_buffering = sps->max_num_ref_frames;
  w.bit(true);
  w.bit(rs.motion_vectors_over_pic_boundaries);
  w.ue(rs.max_bytes_per_pic_denom);
  w.ue(rs.max_bits_per_mb_denom);
  w.ue(rs.log2_max_mv_length_horizontal);
  w.ue(rs.log2_max_mv_length_vertical);
  w.ue(rs.max_num_reorder_frames);
  w.ue(rs.max_dec_frame_buffering);
  w.bit(true);  // rbsp_stop_one_bit
  while (w.bits() % 8 != 0) w.bit(false);

  std::vector<uint8_t> out;
  out.reserve(nal.size() + 8);
  out.push_back(nal[0]);
  escape_into(out, w.bytes());
  return out;
}

}  // namespace encode::h264_sps

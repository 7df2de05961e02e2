#pragma once
// Reading an H.264 sequence parameter set far enough to find its VUI and bitstream
// restriction, and writing it again with a restriction that declares no reordering.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace encode::h264_sps {

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  std::optional<uint32_t> u(unsigned n);  // n <= 32
  std::optional<uint32_t> ue();
  bool se();  // skips a signed code; false when it could not be read
  size_t pos() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class BitWriter {
 public:
  void bit(bool b);
  void u(unsigned n, uint32_t v);
  void ue(uint32_t v);
  void copy_bits(const uint8_t* data, size_t nbits);
  size_t bits() const { return bits_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

struct Restriction {
  bool motion_vectors_over_pic_boundaries = true;
  uint32_t max_bytes_per_pic_denom = 2;
  uint32_t max_bits_per_mb_denom = 1;
  uint32_t log2_max_mv_length_horizontal = 16;
  uint32_t log2_max_mv_length_vertical = 16;
  uint32_t max_num_reorder_frames = 0;
  uint32_t max_dec_frame_buffering = 0;
  bool operator==(const Restriction&) const = default;
};

struct Vui {
  size_t restriction_flag_at = 0;
};

struct ParsedSps {
  uint32_t max_num_ref_frames = 0;
  size_t vui_flag_at = 0;
  std::optional<Vui> vui;
  std::optional<Restriction> restriction;
};

std::vector<uint8_t> unescape(std::span<const uint8_t> payload);
// Emulation prevention for an RBSP (the inverse of unescape).
void escape_into(std::vector<uint8_t>& out, std::span<const uint8_t> rbsp);
std::optional<ParsedSps> parse_rbsp(std::span<const uint8_t> rbsp);
// The SPS NAL unit with a bitstream restriction declaring no reordering; nothing for an
// empty unit, a unit that is not an SPS, or one that does not parse.
std::optional<std::vector<uint8_t>> with_restriction(std::span<const uint8_t> nal);

bool skip_scaling_list(BitReader& r, int size);
bool skip_hrd_parameters(BitReader& r);

}  // namespace encode::h264_sps

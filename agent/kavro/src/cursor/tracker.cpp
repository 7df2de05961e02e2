#include "cursor/tracker.h"

#include <algorithm>
#include <array>

#include "common/base64.h"

namespace cursor {
namespace {

constexpr uint32_t kMaxSide = 512;
constexpr uint32_t kWireSide = 64;
constexpr size_t kStoredBlock = 65535;

std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}

uint32_t crc32(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  static const auto table = crc_table();
  uint32_t c = 0xffffffffu;
  for (auto part : {a, b})
    for (uint8_t x : part) c = table[(c ^ x) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

uint32_t adler32(std::span<const uint8_t> data) {
  uint32_t a = 1, b = 0;
  for (uint8_t x : data) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

uint16_t wire16(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xffff)); }

bool same_shape(const CachedShape& c, const CursorImage& img, uint32_t dpi) { return c.dpi == dpi && c.image == img; }

}  // namespace

std::string CursorError::text() const {
  switch (kind) {
    case Kind::ZeroDimension: return "pointer shape has a zero dimension";
    case Kind::TooLarge:
      return "pointer shape " + std::to_string(a) + "x" + std::to_string(b) + " is larger than any real cursor";
    case Kind::Pitch: return "pitch " + std::to_string(a) + " is too small for " + std::to_string(b) + " pixels";
    case Kind::Buffer:
      return "pointer shape buffer holds " + std::to_string(a) + " bytes, needs " + std::to_string(b);
  }
  return {};
}

std::variant<CursorImage, CursorError> decode(const RawShape& s, std::span<const uint8_t> bytes) {
  using K = CursorError::Kind;
  if (s.width == 0 || s.height == 0) return CursorError{K::ZeroDimension};
  if (s.width > kMaxSide || s.height > kMaxSide) return CursorError{K::TooLarge, s.width, s.height};
  if (uint64_t{s.stride} < uint64_t{s.width} * 4) return CursorError{K::Pitch, s.stride, s.width};
  const uint64_t needed = uint64_t{s.height} * s.stride;
  if (bytes.size() < needed) return CursorError{K::Buffer, bytes.size(), needed};
  CursorImage img;
  img.width = s.width;
  img.height = s.height;
  img.hot_x = s.hot_x;
  img.hot_y = s.hot_y;
  img.pixels.resize(size_t{s.width} * s.height * 4);
  for (uint32_t y = 0; y < s.height; ++y) {
    const uint8_t* src = bytes.data() + size_t{y} * s.stride;
    uint8_t* dst = img.pixels.data() + size_t{y} * s.width * 4;
    for (uint32_t x = 0; x < s.width; ++x) {
      dst[x * 4 + 0] = src[x * 4 + 2];
      dst[x * 4 + 1] = src[x * 4 + 1];
      dst[x * 4 + 2] = src[x * 4 + 0];
      dst[x * 4 + 3] = src[x * 4 + 3];
    }
  }
  return img;
}

CursorImage fit_for_wire(const CursorImage& img) {
  const uint32_t f = (std::max(img.width, img.height) + kWireSide - 1) / kWireSide;
  if (f <= 1) return img;
  CursorImage out;
  out.width = (img.width + f - 1) / f;
  out.height = (img.height + f - 1) / f;
  out.hot_x = img.hot_x / f;
  out.hot_y = img.hot_y / f;
  out.scale = img.scale * f;
  out.pixels.resize(size_t{out.width} * out.height * 4);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      uint64_t alpha = 0, n = 0, colour[3] = {0, 0, 0};
      for (uint32_t sy = y * f; sy < std::min(img.height, (y + 1) * f); ++sy) {
        for (uint32_t sx = x * f; sx < std::min(img.width, (x + 1) * f); ++sx) {
          const uint8_t* p = &img.pixels[(size_t{sy} * img.width + sx) * 4];
          alpha += p[3];
          for (int k = 0; k < 3; ++k) colour[k] += uint64_t{p[k]} * p[3];
          ++n;
        }
      }
      uint8_t* d = &out.pixels[(size_t{y} * out.width + x) * 4];
      if (alpha == 0) continue;  // stays 0, 0, 0, 0
      for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(colour[k] / alpha);
      d[3] = static_cast<uint8_t>(alpha / n);
    }
  }
  return out;
}

void png_chunk(std::vector<uint8_t>& out, const char type[4], std::span<const uint8_t> data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  const auto* t = reinterpret_cast<const uint8_t*>(type);
  out.insert(out.end(), t, t + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, crc32(std::span(t, 4), data));
}

std::vector<uint8_t> encode_png(const CursorImage& img) {
  std::vector<uint8_t> raw;
  raw.reserve((size_t{img.width} * 4 + 1) * img.height);
  for (uint32_t y = 0; y < img.height; ++y) {
    raw.push_back(0);
    const auto* row = img.pixels.data() + size_t{y} * img.width * 4;
    raw.insert(raw.end(), row, row + size_t{img.width} * 4);
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t at = 0;
  do {
    const size_t len = std::min(kStoredBlock, raw.size() - at);
    const bool last = at + len == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<uint8_t>(len));
    z.push_back(static_cast<uint8_t>(len >> 8));
    z.push_back(static_cast<uint8_t>(~len));
    z.push_back(static_cast<uint8_t>(~len >> 8));
    z.insert(z.end(), raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + len));
    at += len;
  } while (at < raw.size());
  put_be32(z, adler32(raw));

  std::vector<uint8_t> png = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, img.width);
  put_be32(ihdr, img.height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", z);
  png_chunk(png, "IEND", {});
  return png;
}

const CachedShape* CursorTracker::current_shape() const {
  if (!current_) return nullptr;
  for (const auto& s : shapes_)
    if (s.id == *current_) return &s;
  return nullptr;
}

std::variant<Unchanged, ShapeRecord, CursorError> CursorTracker::on_shape(const RawShape& shape,
                                                                         std::span<const uint8_t> bytes,
                                                                         uint32_t display_dpi) {
  auto decoded = decode(shape, bytes);
  if (auto* e = std::get_if<CursorError>(&decoded)) return *e;
  CursorImage img = fit_for_wire(std::get<CursorImage>(decoded));
  const uint32_t dpi = display_dpi == 0 ? 96 : display_dpi;
  if (const CachedShape* cur = current_shape(); cur && same_shape(*cur, img, dpi)) return Unchanged{};
  for (const auto& s : shapes_) {
    if (same_shape(s, img, dpi)) {
      current_ = s.id;
      ShapeRecord r;
      r.id = s.id;
      return r;
    }
  }
  CachedShape entry;
  entry.id = next_id_++;
  entry.dpi = dpi;
  entry.png = common::base64::encode_std(encode_png(img));
  entry.image = std::move(img);
  if (shapes_.size() >= kCacheSize) shapes_.pop_front();
  shapes_.push_back(entry);
  current_ = entry.id;
  ShapeRecord r;
  r.id = entry.id;
  r.hot_x = wire16(entry.image.hot_x);
  r.hot_y = wire16(entry.image.hot_y);
  r.w = wire16(entry.image.width);
  r.h = wire16(entry.image.height);
  r.dpi = wire16(dpi);
  r.png = entry.png;
  if (entry.image.scale > 1) r.scale = wire16(entry.image.scale);
  return r;
}

}  // namespace cursor

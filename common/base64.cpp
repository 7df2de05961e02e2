#include "common/base64.h"

#include <array>

namespace common::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStdRev = reverse(kStd);
constexpr auto kUrlRev = reverse(kUrl);

std::string encode(const std::uint8_t* p, std::size_t n, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded text; refuses a dangling single character and non-zero leftover bits.
std::optional<std::size_t> decode_raw(std::string_view text, const std::array<std::int8_t, 256>& rev,
                                      std::uint8_t* out, std::size_t cap) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::size_t need = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
  if (need > cap) return std::nullopt;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (char c : text) {
    std::int8_t v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // leftover bits must be zero
  return o;
}

}  // namespace

std::string encode_url(std::span<const std::uint8_t> b) { return encode(b.data(), b.size(), kUrl, false); }
std::string encode_url(std::string_view b) {
  return encode(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), kUrl, false);
}
std::string encode_std(std::span<const std::uint8_t> b) { return encode(b.data(), b.size(), kStd, true); }
std::string encode_std(std::string_view b) {
  return encode(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), kStd, true);
}

std::optional<std::size_t> decode_url_into(std::string_view text, std::span<std::uint8_t> out) {
  return decode_raw(text, kUrlRev, out.data(), out.size());
}

std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  auto n = decode_raw(text, kUrlRev, out.data(), out.size());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_std(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  // A third "=" (or one inside the body) is refused by the alphabet check below.
  std::vector<std::uint8_t> out(body.size() / 4 * 3 + 3);
  auto n = decode_raw(body, kStdRev, out.data(), out.size());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

}  // namespace common::base64

#include "common/text.h"

namespace common {
namespace {

// Decodes one UTF-8 character at text[i]; its length in `len`, or none when malformed.
std::optional<char32_t> decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) { len = 1; return c; }
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((c & 0xe0) == 0xc0) { n = 2; cp = c & 0x1f; min = 0x80; }
  else if ((c & 0xf0) == 0xe0) { n = 3; cp = c & 0x0f; min = 0x800; }
  else if ((c & 0xf8) == 0xf0) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (i + n > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  len = n;
  return cp;
}

// Length of the white-space character that ends at text[end-1], or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    std::size_t len = 0;
    auto cp = decode_at(text, end - n, len);
    if (cp && len == n) return is_unicode_space(*cp) ? n : 0;
  }
  return 0;
}

std::size_t space_at(std::string_view text, std::size_t i) {
  std::size_t len = 0;
  auto cp = decode_at(text, i, len);
  return cp && is_unicode_space(*cp) ? len : 0;
}

}  // namespace

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (!decode_at(text, i, len)) return false;
    i += len;
  }
  return true;
}

std::size_t utf8_piece(std::string_view text, std::size_t i, bool& valid) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  valid = true;
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned lo = 0x80, hi = 0xbf;  // the second byte's range: no overlong form, no surrogate
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    valid = false;
    return 1;
  }
  std::size_t k = 1;
  for (; k < n && i + k < text.size(); ++k) {
    unsigned v = b(i + k);
    if (k == 1 ? (v < lo || v > hi) : (v < 0x80 || v > 0xbf)) break;
  }
  valid = k == n;
  return k;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool valid = false;
    std::size_t n = utf8_piece(text, i, valid);
    if (valid) out.append(text.substr(i, n));
    else out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = space_at(text, i);
    if (n) { i += n; continue; }
    std::size_t start = i;
    while (i < text.size() && space_at(text, i) == 0) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string visible_ascii(std::string_view text, std::size_t max) {
  std::string out;
  for (char ch : text) {
    if (out.size() >= max) break;
    auto c = static_cast<unsigned char>(ch);
    if (c >= 33 && c <= 126) out += ch;
  }
  return out;
}

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 33 || c > 126) return false;
  return true;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static const char hex[] = "0123456789abcdef";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) { out += ch; continue; }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace detail {
void format_impl(std::string& out, std::string_view fmt, const Appender* fns, const void* const* args,
                 std::size_t n) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '{') { out += '{'; ++i; continue; }
    if (c == '}' && i + 1 < fmt.size() && fmt[i + 1] == '}') { out += '}'; ++i; continue; }
    if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      if (next < n) fns[next](out, args[next]);
      else out += "{}";
      ++next;
      ++i;
      continue;
    }
    out += c;
  }
}
}  // namespace detail

}  // namespace common

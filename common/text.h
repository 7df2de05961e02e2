// Text helpers: UTF-8 validity, Unicode white space, the cut of outside text to visible
// ASCII, escaping for log lines, and a small "{}" formatter.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace common {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view text);

// The piece of text at text[i] (i < size): a well-formed character (`valid` true) or the
// longest run that starts like one and breaks off (at least one byte; `valid` false), which
// takes one U+FFFD where invalid text is replaced.
std::size_t utf8_piece(std::string_view text, std::size_t i, bool& valid);
// The text with each invalid piece replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Trims Unicode white space (UTF-8 encoded) from the ends. Bytes that are not valid UTF-8
// are not white space and stop the trim.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Splits at runs of Unicode white space; leading and trailing white space gives no piece.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Keeps only the characters 33 to 126 (visible ASCII), at most `max` of them. For texts from
// outside (codes, reasons, key ids) before they reach a log line or an error text.
std::string visible_ascii(std::string_view text, std::size_t max = 64);

// True when every byte is visible ASCII (33 to 126): no space, no control byte, nothing
// beyond ASCII. For texts that go into a protocol header, such as bearer tokens.
bool is_visible_ascii(std::string_view text);

// Escapes control bytes (below 0x20, and 0x7f) as \n, \r, \t or \xNN, so text from outside
// cannot start a new log line or move the terminal. Other bytes pass unchanged.
std::string escape_control(std::string_view text);

// ASCII letters to lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// format("a {} b {}", x, y): each "{}" takes the next argument; "{{" and "}}" are literal
// braces; missing arguments leave "{}" as it is, extra arguments are ignored. Arguments:
// texts, characters, bool, integers, floating point, enumerations with a `to_string(e)`
// found by argument-dependent lookup, and anything printable with operator<<.
namespace detail {
template <class T>
concept HasAdlToString = std::is_enum_v<T> && requires(const T& v) {
  { to_string(v) } -> std::convertible_to<std::string_view>;
};

template <class T>
void append_arg(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (HasAdlToString<T>) {
    out += std::string_view(to_string(v));
  } else if constexpr (std::is_enum_v<T>) {
    append_arg(out, static_cast<std::underlying_type_t<T>>(v));
  } else {
    std::ostringstream os;
    os << v;
    out += os.str();
  }
}

using Appender = void (*)(std::string&, const void*);
void format_impl(std::string& out, std::string_view fmt, const Appender* fns, const void* const* args,
                 std::size_t n);
}  // namespace detail

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(A));
  if constexpr (sizeof...(A) == 0) {
    detail::format_impl(out, fmt, nullptr, nullptr, 0);
  } else {
    const detail::Appender fns[] = {[](std::string& o, const void* p) {
      detail::append_arg(o, *static_cast<const A*>(p));
    }...};
    const void* ptrs[] = {static_cast<const void*>(&args)...};
    detail::format_impl(out, fmt, fns, ptrs, sizeof...(A));
  }
  return out;
}

}  // namespace common

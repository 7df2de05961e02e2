// Enumerations written as text: each set of words is one table in enumerator order, and
// these two helpers are the only code that walks such a table.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace common {

// The word of `value`; the first word for a value outside the table.
template <class E, class T, std::size_t N>
constexpr T enum_text(const std::array<T, N>& words, E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? words[i] : words[0];
}

// The enumerator whose word is exactly `text`.
template <class E, class T, std::size_t N>
constexpr std::optional<E> enum_from_text(const std::array<T, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (std::string_view(words[i]) == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace common

// Float to integer conversions that clamp in floating point first (an out-of-range
// cast is undefined), and round halves away from zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace platform {

template <class Int>
Int clamp_to(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // The largest value of a 32- or 64-bit type is not a double; compare against the
  // first double past it.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi_excl) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

template <class Int>
Int round_to(double v) {
  return clamp_to<Int>(std::round(v));
}

}  // namespace platform

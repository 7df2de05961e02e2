// Records of the "kavro-input" channel: a viewer's key, pointer, button and wheel input.
// They travel from viewer to host only, so there is a reader and no writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace kavro::signal::messages::channel {

enum class WheelMode : std::uint8_t { Pixel, Line, Page };

struct K {
  std::string code;
  bool down = false;
  std::uint64_t seq = 0;
  std::int64_t ts_us = 0;
  bool operator==(const K&) const = default;
};
struct M {
  double x = 0, y = 0;
  std::uint64_t seq = 0;
  std::int64_t ts_us = 0;
  bool operator==(const M&) const = default;
};
struct Mr {
  double dx = 0, dy = 0;
  std::uint64_t seq = 0;
  std::int64_t ts_us = 0;
  bool operator==(const Mr&) const = default;
};
struct B {
  std::uint8_t button = 0;
  bool down = false;
  std::uint64_t seq = 0;
  std::int64_t ts_us = 0;
  bool operator==(const B&) const = default;
};
struct W {
  double dx = 0, dy = 0;
  WheelMode mode = WheelMode::Pixel;
  std::uint64_t seq = 0;
  std::int64_t ts_us = 0;
  bool operator==(const W&) const = default;
};

struct Input {
  std::variant<K, M, Mr, B, W> body;
  bool operator==(const Input&) const = default;

  static common::Result<Input, std::string> deserialize(std::string_view text);
};

}  // namespace kavro::signal::messages::channel

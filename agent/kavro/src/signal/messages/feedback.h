// Records of the "kavro-feedback" channel: the viewer's frame timing reports, playback
// statistics and clock pings, and the host's pongs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace kavro::signal::messages::channel {

struct Fb {
  std::uint32_t frame_id = 0;
  std::int64_t t_arrival_us = 0;
  std::int64_t t_decode_us = 0;
  std::int64_t t_present_us = 0;
  std::int64_t clock_offset_us = 0;
  bool operator==(const Fb&) const = default;
};
struct Stats {
  std::uint32_t decode_queue = 0;
  std::uint32_t frames_dropped = 0;
  double jitter_ms = 0;
  double rtt_ms = 0;
  std::uint32_t width_css = 0;
  std::uint32_t height_css = 0;
  bool operator==(const Stats&) const = default;
};
struct Ping {
  std::uint64_t id = 0;
  std::int64_t t_us = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::uint64_t id = 0;
  std::int64_t t_us = 0;
  std::int64_t host_us = 0;
  bool operator==(const Pong&) const = default;
};

struct Feedback {
  std::variant<Fb, Stats, Ping, Pong> body;
  bool operator==(const Feedback&) const = default;

  // The answer to one ping, stamped with the session clock (a reading below 0 is sent as 0).
  static Feedback pong(const Ping& ping, std::int64_t session_clock_us);
  void serialize(std::string& out) const;
  std::string serialize() const;
  static common::Result<Feedback, std::string> deserialize(std::string_view text);
};

}  // namespace kavro::signal::messages::channel

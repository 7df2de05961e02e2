// Records of the "kavro-control" channel: the viewer's quality, display, key-frame, secure
// attention, mute and lease requests, and the host's greeting, lease grant and answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "signal/messages/channel.h"

namespace kavro::signal::messages::channel {

struct HelloHost {
  std::string codec;  // "h264" or "hevc"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<DisplayInfo> displays;
  std::int64_t streamer_epoch = 0;
  std::uint32_t protocol_version = 1;
  bool clipboard_reads = true;
  bool operator==(const HelloHost&) const = default;
};
struct Quality {
  std::string preset;
  std::uint32_t max_bitrate_kbps = 0;
  std::uint32_t max_fps = 0;
  bool operator==(const Quality&) const = default;
};
struct Display {
  std::uint32_t index = 0;
  bool operator==(const Display&) const = default;
};
struct Idr {
  bool operator==(const Idr&) const = default;
};
struct Sas {
  bool operator==(const Sas&) const = default;
};
struct Mute {
  bool on = false;
  bool operator==(const Mute&) const = default;
};
struct Lease {
  std::string token;
  bool operator==(const Lease&) const = default;
};
struct SasResult {
  bool ok = false;
  bool operator==(const SasResult&) const = default;
};
struct LeaseOk {
  std::int64_t expires_at = 0;
  bool operator==(const LeaseOk&) const = default;
};
struct Ended {
  std::string reason;
  bool operator==(const Ended&) const = default;
};

struct Control {
  std::variant<HelloHost, Quality, Display, Idr, Sas, Mute, Lease, SasResult, LeaseOk, Ended> body;
  bool operator==(const Control&) const = default;

  std::string_view tag() const;
  // Records only the host may send; one of these from a viewer is dropped by the session.
  bool host_only() const;
  void serialize(std::string& out) const;
  std::string serialize() const;
  static common::Result<Control, std::string> deserialize(std::string_view text);
};

}  // namespace kavro::signal::messages::channel

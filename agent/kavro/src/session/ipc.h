// The JSON-line channel with the management service: events written to standard output
// and control lines read from standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/bundle_secret.h"
#include "common/result.h"
#include "model/ipc_words.h"

namespace ipc {

struct Ready {
  std::string sid;
  std::uint32_t pid = 0;
  std::string version;
  std::uint32_t protocol_version = 0;
  std::vector<std::string> codecs;  // "h264", "hevc"
  std::uint32_t displays = 0;
};
struct ViewerJoined {
  std::string sid;
  std::string viewer;
  bool ctl = false;
  std::string codec;
};
struct ViewerLeft {
  std::string sid;
  std::string viewer;
  LeftReason reason = LeftReason::Bye;
};
struct SasRequest {
  std::string sid;
  std::string viewer;
};
struct TokenNeeded {
  std::string sid;
};
struct HostEvent {
  std::string sid;
  HostEventKind kind = HostEventKind::JwtRejected;
  std::optional<std::string> viewer;
  std::optional<std::string> reason;
};
// Periodic state; the session loop decides presence, the writer leaves out what is absent
// (and the counters that are 0, "tiers" below 2, "rungIndex" 0).
struct Status {
  std::string sid;
  std::uint32_t viewers = 0;
  std::uint32_t controllers = 0;
  bundle::Indicator indicator = bundle::Indicator::None;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t fps = 0;
  MediaPath path = MediaPath::Direct;
  std::uint32_t display = 0;
  std::uint64_t uptime_s = 0;
  std::optional<Desktop> desktop;
  std::optional<AudioState> audio;
  std::optional<DisplayState> displays;
  std::uint64_t input_dropped = 0;
  std::uint64_t denials = 0;
  std::optional<std::string> encoder;
  std::uint32_t tiers = 1;
  // Present together when some viewer has a peer.
  struct Weakest {
    std::string preset;
    std::uint32_t target_kbps = 0;
    std::uint32_t rung_fps = 0;
    std::string rung_resolution;
    std::uint32_t rung_index = 0;
    GovernorPhase governor = GovernorPhase::Ceiling;
  };
  std::optional<Weakest> weakest;
  std::uint64_t idrs = 0;
};
struct Exiting {
  std::string sid;
  std::uint8_t code = 0;
  ExitReason reason = ExitReason::Error;
};

using Event = std::variant<Ready, ViewerJoined, ViewerLeft, SasRequest, TokenNeeded, HostEvent, Status, Exiting>;

// The compact JSON text of one event, without the line feed.
std::string serialize(const Event& event);
// Writes one event line to `fd` (standard output in the streamer) under the process's
// output lock; the error text of a failed write.
common::Status<std::string> emit(int fd, const Event& event);
// For the last words of a dying process: waits for the output lock only briefly.
common::Status<std::string> emit_final(int fd, const Event& event);

struct Kill {
  std::optional<std::string> sid;
  std::optional<KillReason> reason;
};
struct SasResult {
  bool ok = false;
};
struct Token {
  bundle::Secret host_token;
};
using Control = std::variant<Kill, SasResult, Token>;

struct ControlError {};
inline const char* to_string(ControlError) { return "malformed_control_line"; }

// One control line without its line end.
common::Result<Control, ControlError> parse_control(std::string_view line);

}  // namespace ipc

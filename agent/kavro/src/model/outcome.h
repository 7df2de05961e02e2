// How a run of the streamer ends, and the process exit code of each end.
#pragma once

#include <cstdint>

namespace session {

enum class Outcome : std::uint8_t {
  Ended,                 // 0
  BundleRefused,         // 10
  VersionMismatch,       // 11
  CaptureUnavailable,    // 12
  NoEncoder,             // 13
  SignalingUnavailable,  // 14
  Failure,               // 20
};

inline constexpr std::uint8_t kExitCodes[] = {0, 10, 11, 12, 13, 14, 20};

inline std::uint8_t exit_code(Outcome o) { return kExitCodes[static_cast<std::uint8_t>(o)]; }

}  // namespace session

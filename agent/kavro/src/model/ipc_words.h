// The service channel's enumerations and their wire words: leave and exit reasons, host
// event kinds and the states the status event reports. The room client, the features and
// the service channel all write these; each set of words is one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ipc {

enum class LeftReason : std::uint8_t { Bye, Timeout, LeaseExpired, Kill, Restart, SameMachine };
enum class ExitReason : std::uint8_t { Idle, Kill, SignalLost, SessionCap, Error };
enum class HostEventKind : std::uint8_t { JwtRejected, FpMismatch, LeaseExpired, InputNotPermitted, JoinRefused, ClipboardAudit };
enum class GovernorPhase : std::uint8_t { Ceiling, Holding, Climbing, Pinned };
enum class AudioState : std::uint8_t { Ok, NoEndpoint };
enum class DisplayState : std::uint8_t { Ok, Headless };
enum class Desktop : std::uint8_t { Default, Winlogon, Screensaver, Unknown };
enum class MediaPath : std::uint8_t { Direct, Relay };
enum class KillReason : std::uint8_t { ServiceStop };

// Wire names ("lease_expired", "session_cap", ...).
const char* to_string(LeftReason v);
const char* to_string(ExitReason v);
const char* to_string(HostEventKind v);
const char* to_string(GovernorPhase v);
const char* to_string(AudioState v);
const char* to_string(DisplayState v);
const char* to_string(Desktop v);
const char* to_string(MediaPath v);
const char* to_string(KillReason v);
// "Idle", "Kill", "SignalLost", "SessionCap", "Error": how logs name an exit reason.
const char* variant_name(ExitReason v);

// The reason a "kill" line names, read by its wire word.
std::optional<KillReason> kill_reason_from(std::string_view word);

}  // namespace ipc

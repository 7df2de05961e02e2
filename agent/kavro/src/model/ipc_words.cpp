#include "model/ipc_words.h"

#include <array>

#include "common/enum_text.h"

namespace ipc {

namespace {

using Words2 = std::array<const char*, 2>;
constexpr std::array<const char*, 6> kLeftReasons = {"bye", "timeout", "lease_expired", "kill", "restart", "same_machine"};
constexpr std::array<const char*, 5> kExitReasons = {"idle", "kill", "signal_lost", "session_cap", "error"};
constexpr std::array<const char*, 5> kExitReasonNames = {"Idle", "Kill", "SignalLost", "SessionCap", "Error"};
constexpr std::array<const char*, 6> kHostEventKinds = {"jwt_rejected",        "fp_mismatch",  "lease_expired",
                                                        "input_not_permitted", "join_refused", "clipboard_audit"};
constexpr std::array<const char*, 4> kGovernorPhases = {"ceiling", "holding", "climbing", "pinned"};
constexpr Words2 kAudioStates = {"ok", "no_endpoint"};
constexpr Words2 kDisplayStates = {"ok", "headless"};
constexpr std::array<const char*, 4> kDesktops = {"default", "winlogon", "screensaver", "unknown"};
constexpr Words2 kMediaPaths = {"direct", "relay"};
constexpr std::array<const char*, 1> kKillReasons = {"service_stop"};

}  // namespace

const char* to_string(LeftReason v) { return common::enum_text(kLeftReasons, v); }
const char* to_string(ExitReason v) { return common::enum_text(kExitReasons, v); }
const char* variant_name(ExitReason v) { return common::enum_text(kExitReasonNames, v); }
const char* to_string(HostEventKind v) { return common::enum_text(kHostEventKinds, v); }
const char* to_string(GovernorPhase v) { return common::enum_text(kGovernorPhases, v); }
const char* to_string(AudioState v) { return common::enum_text(kAudioStates, v); }
const char* to_string(DisplayState v) { return common::enum_text(kDisplayStates, v); }
const char* to_string(Desktop v) { return common::enum_text(kDesktops, v); }
const char* to_string(MediaPath v) { return common::enum_text(kMediaPaths, v); }
const char* to_string(KillReason v) { return common::enum_text(kKillReasons, v); }

std::optional<KillReason> kill_reason_from(std::string_view word) {
  return common::enum_from_text<KillReason>(kKillReasons, word);
}

}  // namespace ipc

// What the room dial needs before it touches the network: the checked signal URL with its
// bearer token, the back-off between attempts, and how the room's refusals are classified.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kavro::signal::dial {

enum class DialError : std::uint8_t { BadSignalUrl, RoomMismatch };
std::string_view to_string(DialError e);

// Refers to the caller's texts; lives no longer than the dial it serves.
struct Handshake {
  std::string_view url;
  std::string_view token;

  static common::Result<Handshake, DialError> with_token(std::string_view url, std::string_view site,
                                                         std::string_view machine, std::string_view token);
};

struct RetryPolicy {
  std::chrono::nanoseconds base = std::chrono::milliseconds(250);
  std::chrono::nanoseconds cap = std::chrono::seconds(4);
  std::uint32_t attempts = 5;

  // Wait before attempt n (counted from 0); `jitter` is clamped to 0..1.
  std::chrono::nanoseconds delay(std::uint32_t attempt, double jitter) const;
};

enum class AuthSignal : std::uint8_t { Auth, TokenExpired, UnknownKid };
// "auth", "token_expired", "unknown_kid".
std::string_view to_string(AuthSignal s);
// "Auth", "TokenExpired", "UnknownKid".
std::string_view debug_name(AuthSignal s);
// Only the three exact texts give a signal.
std::optional<AuthSignal> auth_signal_of(std::string_view code);

// What a room error calls for: a fresh host token (Remint) or a later try (Backoff).
struct Reaction {
  std::optional<AuthSignal> remint;
  static Reaction of(std::optional<AuthSignal> s) { return Reaction{s}; }
  // "Remint(Auth)", "Remint(TokenExpired)", "Remint(UnknownKid)" or "Backoff".
  std::string debug() const;
};

}  // namespace kavro::signal::dial

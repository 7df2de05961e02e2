#include "signal/dial.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace kavro::signal::dial {

namespace {
constexpr std::array<std::string_view, 2> kDialErrors = {"bad_signal_url", "room_mismatch"};
constexpr std::array<std::string_view, 3> kSignals = {"auth", "token_expired", "unknown_kid"};
constexpr std::array<std::string_view, 3> kSignalNames = {"Auth", "TokenExpired", "UnknownKid"};
}  // namespace

std::string_view to_string(DialError e) { return kDialErrors[static_cast<std::size_t>(e)]; }
std::string_view to_string(AuthSignal s) { return kSignals[static_cast<std::size_t>(s)]; }
std::string_view debug_name(AuthSignal s) { return kSignalNames[static_cast<std::size_t>(s)]; }

std::optional<AuthSignal> auth_signal_of(std::string_view code) {
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    if (kSignals[i] == code) return static_cast<AuthSignal>(i);
  return std::nullopt;
}

std::string Reaction::debug() const {
  if (!remint) return "Backoff";
  return "Remint(" + std::string(debug_name(*remint)) + ")";
}

common::Result<Handshake, DialError> Handshake::with_token(std::string_view url, std::string_view site,
                                                           std::string_view machine, std::string_view token) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return common::err(DialError::BadSignalUrl);
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  if (scheme.empty() || rest.empty()) return common::err(DialError::BadSignalUrl);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (authority.empty()) return common::err(DialError::BadSignalUrl);
  path = path.substr(0, path.find_first_of("?#"));
  if (scheme != "ws" && scheme != "wss") return common::err(DialError::BadSignalUrl);
  std::string expected = "/v1/room/";
  expected.append(site).append("/").append(machine);
  if (path != expected) return common::err(DialError::RoomMismatch);
  return Handshake{url, token};
}

std::chrono::nanoseconds RetryPolicy::delay(std::uint32_t attempt, double jitter) const {
  if (attempt == 0) return std::chrono::nanoseconds(0);
  if (!(jitter > 0)) jitter = 0;  // NaN counts as 0 too
  if (jitter > 1) jitter = 1;
  std::uint32_t e = std::min<std::uint32_t>(attempt - 1, 16);
  using Rep = std::chrono::nanoseconds::rep;
  Rep b = base.count();
  Rep step = std::numeric_limits<Rep>::max();
  if (b <= (std::numeric_limits<Rep>::max() >> e)) step = b << e;
  step = std::min(step, cap.count());
  double seconds = jitter * (static_cast<double>(step) / 1e9);
  double ns = std::round(seconds * 1e9);
  if (ns >= static_cast<double>(std::numeric_limits<Rep>::max())) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<Rep>(ns));
}

}  // namespace kavro::signal::dial

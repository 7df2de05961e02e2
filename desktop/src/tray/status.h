// The management service's state as the menu bar shows it: derived from the service
// manager's answer and the service's status document.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "service_ctl/service_ctl.h"

namespace tray {

enum class Tone : std::uint8_t { Ok = 0, Pending = 1, Alert = 2 };

struct Status {
  std::string service;
  std::string status;
  std::optional<std::string> health;
  Tone tone = Tone::Pending;
  bool operator==(const Status&) const = default;
};

// The service's status document, read by the same rule as every other reader of it.
using StatusDoc = service_ctl::StatusDocument;

// The service as the service manager sees it.
enum class Service : std::uint8_t { Running, Stopped, NotInstalled };

// "tmp/service_status.json" under the root, as of `now`.
StatusDoc read_status_doc(const std::filesystem::path& root, std::chrono::system_clock::time_point now);
Status determine_status(const StatusDoc& doc, Service service);
Status checking_status();
// At most `max` characters (Unicode scalar values); longer text ends in "...".
std::string truncate(std::string_view text, std::size_t max);

// The remote-viewing line of a document read whole, when a session is active.
struct Viewing {
  std::string line;
  std::uint64_t since = 0;
  bool on_tray = false;
  bool operator==(const Viewing&) const = default;
};
std::optional<Viewing> viewing_line(const common::json::Value& doc);

// The notification for a problem status line ("status: ..."): title and body.
struct Notice {
  std::string_view title;
  std::string body;
};
Notice problem_notice(std::string_view status_line);
// The same for a whole status: a service that is not installed has a notice of its own.
Notice problem_notice(const Status& status);
inline constexpr std::string_view kNotInstalledLine = "service: not installed";

// "agent/VERSION" under the agent's run-time folder, else the application's own version.
std::string agent_version(const std::filesystem::path& runtime_dir);

}  // namespace tray

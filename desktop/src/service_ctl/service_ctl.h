// The management service as the service manager sees it, the freshness of its status
// document, and its restart through the request seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "seam/seam.h"

namespace service_ctl {

// The service's label in the system domain of the service manager; systemd's unit is named
// after it (service_unit).
inline constexpr const char* kServiceLabel = "com.vellmar.service";
inline constexpr std::string_view kNotInstalled = "the vellmar service is not installed on this machine";
std::string service_unit();

struct StatusFileInfo {
  bool exists = false;
  std::optional<std::uint64_t> age_secs;
  bool stale = true;
  common::json::Value to_json() const;
};

struct ServiceStatus {
  bool installed = false;
  bool running = false;
  std::string state = "unknown";
  std::string start_type = "unknown";
  StatusFileInfo status_file;
  common::json::Value to_json() const;
};

struct ServiceCommandOutcome {
  std::string method;
  std::string state_before;
  common::json::Value to_json() const;
};

StatusFileInfo status_file_info(const std::filesystem::path& path, std::chrono::system_clock::time_point now);
common::Result<ServiceStatus, std::string> status(const std::filesystem::path& status_document);
// Restart through the given seam (restart() uses the data root, 20 s and the superuser).
common::Result<ServiceCommandOutcome, std::string> restart_through_seam(const seam::Seam& seam);
common::Result<ServiceCommandOutcome, std::string> restart();
// Why this app does not stop or start the service (`action`: "stop" or "start"): the
// system's service manager runs it, or there is no service here at all.
std::string not_ours(std::string_view action);

}  // namespace service_ctl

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

// Facts about a document last modified at `modified` (none: there is no document), as of
// `now`: a modification time later than now is no age at all.
StatusFileInfo status_file_info(std::optional<std::chrono::system_clock::time_point> modified,
                                std::chrono::system_clock::time_point now);

// The service's status document, "tmp/service_status.json" under the data root, as every
// reader in this app finds it: a link in its place counts as the document only by the rule
// of sys::follow_under (to a file under the root, by its maker or a trusted account); any
// other link is no document at all.
inline constexpr const char* kStatusDocument = "tmp/service_status.json";
inline constexpr std::size_t kMaxStatusDocumentBytes = 4u << 20;
struct StatusDocument {
  // Torn: reading or parsing failed, typically while the service rewrote it.
  enum class Kind { Value, Stale, Missing, Torn } kind = Kind::Missing;
  common::json::Value value;  // the whole document, for Value
};
StatusFileInfo status_document_info(const std::filesystem::path& root, std::chrono::system_clock::time_point now);
StatusDocument read_status_document(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

// The service manager's view alone; the status file is reported as missing.
common::Result<ServiceStatus, std::string> manager_status();
// The manager's view with the facts of the status document under the data root `root`.
common::Result<ServiceStatus, std::string> status(const std::filesystem::path& root,
                                                  std::chrono::system_clock::time_point now);
// Restart through the given seam (restart() uses the data root, 20 s and the superuser). A
// failure says whether the request reached the service (`asked`).
common::Result<ServiceCommandOutcome, seam::Failure> restart_through_seam(const seam::Seam& seam);
// Why restart() came to nothing. `under_way`: a restart asked earlier from this program (the
// window or the icon's menu) is not answered yet, so nothing more was asked; the text is then
// kBeingRestarted, and `asked` is left true: nothing stands in the way of asking, as it does
// when a request cannot be made.
struct RestartFailure : seam::Failure {
  bool under_way = false;
};
// One restart at a time for the whole program: asked while another is under way, it asks
// nothing and fails `under_way`.
common::Result<ServiceCommandOutcome, RestartFailure> restart();
inline constexpr std::string_view kBeingRestarted = "the service is being restarted";
// Whether restart() is under way now.
bool restarting();
// restart() now: whether one is under way, else how the last one ended (its failure, none
// when it was asked or none was yet). A page that came back while one was asked learns
// its outcome here.
struct RestartRecord {
  bool under_way = false;
  std::optional<seam::Failure> failure;
};
RestartRecord restart_record();
// Why this app does not stop or start the service (`action`: "stop" or "start"): the
// system's service manager runs it, or there is no service here at all.
std::string not_ours(std::string_view action);

}  // namespace service_ctl

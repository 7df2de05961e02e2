// Bodies of the page's native commands for service and job control. The shell decodes
// each command's arguments into the record here and passes the answer (a JSON value) or
// the error text back to the page.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_cli/agent_cli.h"
#include "common/json.h"
#include "common/result.h"
#include "host/host.h"

namespace commands {

// A command's failure as the page gets it: its words, and, where the page goes by what kind
// of failure it was rather than by its words, that kind. With a kind the page gets
// {"message": <words>, "kind": <kind>}, else the words alone as a JSON string.
struct Failure {
  explicit Failure(std::string words, std::string of_kind = {}) : message(std::move(words)), kind(std::move(of_kind)) {}
  explicit Failure(const char* words) : message(words) {}
  std::string message;
  std::string kind;
  // Where only the words matter (logs, texts put together from it).
  operator const std::string&() const { return message; }
  // The JSON text the page's promise is rejected with.
  std::string to_json() const;
};
bool operator==(const Failure& failure, std::string_view words);
std::ostream& operator<<(std::ostream& out, const Failure& failure);

// Nothing reached the service: the request could not be put before it (see seam::Failure).
inline constexpr std::string_view kNotAsked = agent_cli::kNotAsked;
// A conditional write of a document found it changed (or blank) and wrote nothing: a fresh
// read and the change made again may settle it.
inline constexpr std::string_view kChangedMeanwhile = "changed-meanwhile";
// A restart asked while one asked earlier (from the window or the icon's menu) is not yet
// answered: nothing more was asked, and none failed.
inline constexpr std::string_view kUnderWay = "under-way";
// A termination refused because the entry's script handed its process over to another
// program (exec): the words say how to name the entry instead.
inline constexpr std::string_view kHandedOver = "handed-over";

using Answer = common::Result<common::json::Value, Failure>;

// Runs a command's body so that nothing it throws (out of memory, say) leaves it: the page
// gets "<command> failed: <what>" as the error text, and the line is logged.
Answer guarded(std::string_view command, const std::function<Answer()>& body) noexcept;

struct ReadVellmarJsonArgs {
  std::string path;
};
struct WriteVellmarJsonArgs {
  std::string path;
  common::json::Value json;
  // What the change was made from (the value the page read): the write lands only while the
  // document still holds it, else it fails with words that say it changed meanwhile.
  std::optional<common::json::Value> made_from{};
};
Answer read_vellmar_json(const ReadVellmarJsonArgs& args);
Answer write_vellmar_json(const WriteVellmarJsonArgs& args);
// Why a write of the document would be refused now (its folder cannot take it), or null.
struct DocumentWriteProblemArgs {
  std::string path;
};
Answer document_write_problem(const DocumentWriteProblemArgs& args);

Answer service_status();
Answer service_restart();
Answer service_stop();
struct ServiceStartArgs {
  bool allow_elevation = false;
};
Answer service_start(const ServiceStartArgs& args);

struct TerminatePidArgs {
  std::uint32_t pid = 0;
  std::string expected_exe;
  std::optional<std::uint64_t> graceful_timeout_ms;  // none: 5 seconds
};
Answer terminate_pid(const TerminatePidArgs& args);
// Whether the pid names a process that runs (for records no service acts on).
Answer process_running(std::uint32_t pid);

struct AgentCliStartArgs {
  std::string mode;
  std::optional<common::json::Value> payload;
  std::optional<std::string> server;
  std::optional<std::string> key;  // the page's name for the request, whose outcome is kept
};
Answer agent_cli_start(std::shared_ptr<host::Host> app, agent_cli::Runs& runs, const AgentCliStartArgs& args);
struct AgentCliCancelArgs {
  std::string run;
};
Answer agent_cli_cancel(agent_cli::Runs& runs, const AgentCliCancelArgs& args);
// What became of the run started under a key: its answer's last line, {"event":"running"}, or
// null where no run under it is remembered.
Answer agent_cli_outcome(agent_cli::Runs& runs, const std::string& key);

// true, false or null; never fails.
common::json::Value clipboard_sharing();
common::json::Value accessibility_granted();

// The raw image bytes as the whole request body, or a JSON object with "path".
using StageScreenshotBody = std::variant<std::string, common::json::Value>;
Answer stage_issue_screenshot(const StageScreenshotBody& body);
struct StageIssueVideoArgs {
  std::string path;
  std::uint64_t room = 0;
};
Answer stage_issue_video(const StageIssueVideoArgs& args);
struct DiscardIssueScreenshotsArgs {
  std::vector<std::string> ids;
};
Answer discard_issue_screenshots(const DiscardIssueScreenshotsArgs& args);
// The document, relative to the data root, that keeps this user's reports that could not be
// sent until they are sent or thrown away (one per account: the files they name are its own).
std::string held_reports_document();
// That document, read only where it is this user's own plain file; {} where there is none.
Answer read_held_reports();
struct IssueAttachmentPreviewArgs {
  std::string id;
};
Answer issue_attachment_preview(const IssueAttachmentPreviewArgs& args);
// Clears what reports never sent left behind, but the files in `keep` (the page's reports
// being sent), those of the reports that `runs` carries, and whatever was written or taken by
// a report more lately than a report may still be sending it (another program's on the same
// data folder included), and the files of this user's held reports; a JSON number, how many
// went. Where the held reports cannot be read, nothing is cleared.
struct SweepIssueAttachmentsArgs {
  std::vector<std::string> keep;
};
Answer sweep_issue_attachments(agent_cli::Runs* runs, const SweepIssueAttachmentsArgs& args);

}  // namespace commands

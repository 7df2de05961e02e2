#include "service_ctl/service_ctl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "paths/paths.h"
#include "sys/fs.h"
#include "sys/proc.h"
#include "sys/tools.h"

namespace service_ctl {

namespace json = common::json;
using common::format;

json::Value StatusFileInfo::to_json() const {
  json::Value v = json::Value::object();
  v.set("exists", exists);
  v.set("ageSecs", age_secs ? json::Value(*age_secs) : json::Value());
  v.set("stale", stale);
  return v;
}

json::Value ServiceStatus::to_json() const {
  return json::Value::object()
      .set("installed", installed)
      .set("running", running)
      .set("state", state)
      .set("startType", start_type)
      .set("statusFile", status_file.to_json());
}

json::Value ServiceCommandOutcome::to_json() const {
  return json::Value::object().set("method", method).set("stateBefore", state_before);
}

StatusFileInfo status_file_info(std::optional<std::chrono::system_clock::time_point> modified,
                                std::chrono::system_clock::time_point now) {
  if (!modified) return {};
  auto age = now > *modified ? now - *modified : std::chrono::system_clock::duration::zero();
  StatusFileInfo info;
  info.exists = true;
  info.age_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
  info.stale = age > std::chrono::seconds(120);
  return info;
}

namespace {

struct FoundDocument {
  sys::Followed doc;
  std::chrono::system_clock::time_point modified;
};

// The one place every reader of the status document finds it. Its time is taken from the
// object the walk reached, through the folder's descriptor: a link put there since is not
// followed, and a file that changed hands since is no longer the one the rule admitted.
std::optional<FoundDocument> find_status_document(const std::filesystem::path& root) {
  auto doc = sys::follow_under(root, root / kStatusDocument);
  if (!doc) return std::nullopt;
  struct stat st;
  if (::fstatat(doc->at.dir.get(), doc->at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode) || (doc->expect.owner && st.st_uid != *doc->expect.owner)) return std::nullopt;
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return FoundDocument{std::move(doc).value(), modified};
}

}  // namespace

StatusFileInfo status_document_info(const std::filesystem::path& root, std::chrono::system_clock::time_point now) {
  auto found = find_status_document(root);
  return status_file_info(found ? std::optional(found->modified) : std::nullopt, now);
}

StatusDocument read_status_document(const std::filesystem::path& root, std::chrono::system_clock::time_point now) {
  using Kind = StatusDocument::Kind;
  auto found = find_status_document(root);
  if (!found) return {Kind::Missing, {}};
  if (status_file_info(found->modified, now).stale) return {Kind::Stale, {}};
  auto bytes = sys::read_regular(found->doc.at, kMaxStatusDocumentBytes, found->doc.expect);
  if (!bytes) return {Kind::Torn, {}};
  auto parsed = json::parse(*bytes);
  if (!parsed) return {Kind::Torn, {}};
  return {Kind::Value, std::move(parsed).value()};
}

namespace {

// The lines of a tool's output, decoded with invalid bytes replaced, without their CR.
std::vector<std::string> output_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string text = sys::lossy_utf8(bytes);
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string_view line(text.data() + i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    i = j + 1;
  }
  return lines;
}

ServiceStatus installed(bool running, std::string start_type) {
  ServiceStatus s;
  s.installed = true;
  s.running = running;
  s.state = running ? "running" : "stopped";
  s.start_type = std::move(start_type);
  return s;
}

// launchd's view of the label in the system domain.
common::Result<ServiceStatus, std::string> launchd_status() {
  sys::proc::Command cmd;
  cmd.program = sys::tools::program(sys::tools::Tool::Launchctl);
  cmd.args = {"print", format("system/{}", kServiceLabel)};
  auto out = sys::proc::run(cmd);
  if (!out) return common::err(format("could not run launchctl: {}", sys::error_text(out.error())));
  if (!sys::proc::exited_zero(out->status)) return ServiceStatus{};
  for (const auto& line : output_lines(out->out))
    if (common::trim(line).starts_with("state = running")) return installed(true, "launchd");
  return installed(false, "launchd");
}

// systemd's view of the unit: the system manager first, then the user's. A manager that is
// not there (no systemd runs, no user bus) or that does not know the unit leaves it not
// installed, and so does a machine without systemctl at all.
common::Result<ServiceStatus, std::string> systemd_status() {
  for (bool user : {false, true}) {
    sys::proc::Command cmd;
    cmd.program = sys::tools::program(sys::tools::Tool::Systemctl);
    cmd.args = {"show", service_unit(), "-p", "LoadState,ActiveState,SubState,MainPID"};
    if (user) cmd.args.insert(cmd.args.begin(), "--user");
    auto out = sys::proc::run(cmd);
    if (!out && out.error() == ENOENT) return ServiceStatus{};
    if (!out) return common::err(format("could not run systemctl: {}", sys::error_text(out.error())));
    if (!sys::proc::exited_zero(out->status)) continue;
    std::string load, active, main_pid;
    for (const auto& line : output_lines(out->out)) {
      std::string_view l = line;
      auto eq = l.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = l.substr(0, eq), value = l.substr(eq + 1);
      if (key == "LoadState") load = value;
      else if (key == "ActiveState") active = value;
      else if (key == "MainPID") main_pid = value;
    }
    if (load != "loaded") continue;
    // "active (exited)" has no process left: only a unit with a main process runs the service.
    bool running = (active == "active" || active == "reloading") && !main_pid.empty() && main_pid != "0";
    return installed(running, "systemd");
  }
  return ServiceStatus{};
}

}  // namespace

std::string service_unit() { return format("{}.service", kServiceLabel); }

common::Result<ServiceStatus, std::string> manager_status() {
  return sys::tools::platform() == sys::tools::Platform::Macos ? launchd_status() : systemd_status();
}

common::Result<ServiceStatus, std::string> status(const std::filesystem::path& root,
                                                  std::chrono::system_clock::time_point now) {
  StatusFileInfo info = status_document_info(root, now);
  auto s = manager_status();
  if (!s) return s;
  s->status_file = info;
  return s;
}

common::Result<ServiceCommandOutcome, seam::Failure> restart_through_seam(const seam::Seam& seam) {
  auto before = manager_status();
  std::string state_before = before ? before->state : "unknown";
  // systemd knows for sure when no unit of the service exists: nothing would take the request.
  if (before && !before->installed && sys::tools::platform() == sys::tools::Platform::Linux)
    return common::err(seam::Failure{std::string(kNotInstalled)});
  auto answer = seam.ask(seam::Verb::Restart, std::nullopt, nullptr);
  if (!answer) return common::err(std::move(answer).error());
  const json::Value* event = answer->get("event");
  if (event && event->is_string() && event->as_string() == "error") {
    const json::Value* value = answer->get("value");
    if (value && value->is_string()) return common::err(seam::Failure{value->as_string(), true});
    return common::err(seam::Failure{"the vellmar service refused the request", true});
  }
  return ServiceCommandOutcome{"seam", state_before};
}

std::string not_ours(std::string_view action) {
  if (sys::tools::platform() == sys::tools::Platform::Macos)
    return format("the vellmar service on macos is run by the system, which keeps it running — this app cannot {} it",
                  action);
  auto s = manager_status();
  if (s && !s->installed) return std::string(kNotInstalled);
  return format("the vellmar service is run by systemd, which keeps it running — this app cannot {} it", action);
}

namespace {
// The restart being asked now, from the window or the menu-bar icon (one at a time), and how
// the last one ended: read together, so that a page never sees one's end with another's outcome.
std::mutex g_restart_mu;
RestartRecord g_restart;
}  // namespace

bool restarting() { return restart_record().under_way; }

RestartRecord restart_record() {
  std::lock_guard lock(g_restart_mu);
  return g_restart;
}

common::Result<ServiceCommandOutcome, RestartFailure> restart() {
  {
    std::lock_guard lock(g_restart_mu);
    if (g_restart.under_way) return common::err(RestartFailure{{std::string(kBeingRestarted), true}, true});
    g_restart = RestartRecord{true, std::nullopt};
  }
  // Whatever ends the ask, the restart is no longer under way; a failure is kept with it.
  std::optional<seam::Failure> failure = seam::Failure{"the restart ended before the vellmar service answered", true};
  struct Done {
    std::optional<seam::Failure>& failure;
    ~Done() {
      std::lock_guard lock(g_restart_mu);
      g_restart = RestartRecord{false, std::move(failure)};
    }
  } done{failure};
  seam::Seam s;
  s.root = paths::data_root();
  auto r = restart_through_seam(s);
  if (!r) {
    failure = r.error();
    return common::err(RestartFailure{std::move(r).error()});
  }
  failure.reset();
  return std::move(*r);
}

}  // namespace service_ctl

#include "service_ctl/service_ctl.h"

#include <sys/stat.h>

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

StatusFileInfo status_file_info(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto age = now > mtime ? now - mtime : std::chrono::system_clock::duration::zero();
  StatusFileInfo info;
  info.exists = true;
  info.age_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
  info.stale = age > std::chrono::seconds(120);
  return info;
}

common::Result<ServiceStatus, std::string> status(const std::filesystem::path& status_document) {
  ServiceStatus s;
  s.status_file = status_file_info(status_document, std::chrono::system_clock::now());
  sys::proc::Command cmd;
  cmd.program = sys::tools::program(sys::tools::Tool::Launchctl);
  cmd.args = {"print", format("system/{}", kServiceLabel)};
  auto out = sys::proc::run(cmd);
  if (!out) return common::err(format("could not run launchctl: {}", sys::error_text(out.error())));
  if (!sys::proc::exited_zero(out->status)) return s;
  s.installed = true;
  s.start_type = "launchd";
  s.state = "stopped";
  std::string text = sys::lossy_utf8(out->out);
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string_view line(text.data() + i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (common::trim(line).starts_with("state = running")) {
      s.running = true;
      s.state = "running";
      break;
    }
    i = j + 1;
  }
  return s;
}

common::Result<ServiceCommandOutcome, std::string> restart_through_seam(const seam::Seam& seam) {
  auto before = status("/nonexistent");
  std::string state_before = before ? before->state : "unknown";
  auto answer = seam.ask(seam::Verb::Restart, std::nullopt, [](std::string_view) {});
  if (!answer) return common::err(answer.error());
  const json::Value* event = answer->get("event");
  if (event && event->is_string() && event->as_string() == "error") {
    const json::Value* value = answer->get("value");
    if (value && value->is_string()) return common::err(value->as_string());
    return common::err(std::string("the vellmar service refused the request"));
  }
  return ServiceCommandOutcome{"seam", state_before};
}

common::Result<ServiceCommandOutcome, std::string> restart() {
  seam::Seam s;
  s.root = paths::data_root();
  return restart_through_seam(s);
}

}  // namespace service_ctl

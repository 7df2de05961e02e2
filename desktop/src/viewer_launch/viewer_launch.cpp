#include "viewer_launch/viewer_launch.h"

#include <sys/stat.h>

#include "applog/applog.h"
#include "common/text.h"
#include "json_io/json_io.h"
#include "paths/paths.h"
#include "shell_open/shell_open.h"
#include "sys/fs.h"
#include "sys/proc.h"
#include "sys/tools.h"

namespace viewer_launch {

using common::format;

std::optional<std::filesystem::path> viewer_exe_path() {
  auto self = sys::self_exe();
  if (!self) return std::nullopt;
  std::filesystem::path p = self->parent_path() / kViewerName;
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return p;
}

std::optional<std::string> url_host(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (char c : url.substr(0, scheme_end))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']') == std::string_view::npos)
    authority = authority.substr(0, colon);
  if (authority.empty()) return std::nullopt;
  std::string host(authority);
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20) return std::nullopt;
  return host;
}

std::string_view choose_host(const std::optional<common::json::Value>& config) {
  if (!config) return kProductionHost;
  const common::json::Value* fb = config->get("firebase");
  const common::json::Value* base = fb ? fb->get("api_base") : nullptr;
  if (base && base->is_string())
    if (auto host = url_host(base->as_string())) {
      if (*host == kProductionHost) return kProductionHost;
      if (*host == kDevelopmentHost) return kDevelopmentHost;
    }
  const common::json::Value* env = config->get("environment");
  if (env && env->is_string() && env->as_string() == "development") return kDevelopmentHost;
  return kProductionHost;
}

common::Status<std::string> open_picker() {
  auto config = json_io::read_json(paths::data_root() / "config" / "config.json");
  std::optional<common::json::Value> doc;
  if (config) doc = std::move(config).value();
  std::string address = format("https://{}/kavro", choose_host(doc));
  auto viewer = viewer_exe_path();
  auto link = shell_open::web_link(address);
  if (!link) return common::err(link.error());
  auto host = url_host(*link);
  if (!host) return common::err(format("refusing to open {}: {}", *link, "no host"));
  if (*host != kProductionHost && *host != kDevelopmentHost)
    return common::err(format("refusing to open a link off vellmar: {}", *link));
  if (!viewer) return common::err(std::string("vellmar kavro is not installed"));
  sys::proc::Command cmd;
  if (sys::tools::platform() == sys::tools::Platform::Macos) {
    // A new instance even when one runs; the viewer deals with a running instance itself.
    cmd.program = sys::tools::program(sys::tools::Tool::Open);
    cmd.args = {"-n", "-a", viewer->native(), "--args", *link};
  } else {
    // The viewer itself, by its path: a later start hands the address to a running one.
    cmd.program = viewer->native();
    cmd.args = {*link};
  }
  auto child = sys::proc::spawn(cmd);
  if (!child) return common::err(format("could not start vellmar kavro: {}", sys::error_text(child.error())));
  // A start that ends at once with an error opened nothing; ending with success means the
  // address went to an instance that already runs.
  if (auto status = shell_open::exit_within(child->pid, shell_open::kSettleTime, "vellmar-viewer");
      status && !sys::proc::exited_zero(*status))
    return common::err(format("could not start vellmar kavro: {}", sys::proc::status_text(*status)));
  return common::ok;
}

}  // namespace viewer_launch

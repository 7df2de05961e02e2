#include "startup_link/startup_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "applog/applog.h"
#include "common/text.h"
#include "config/config.h"
#include "sys/fs.h"
#include "sys/proc.h"
#include "sys/tools.h"

namespace startup_link {

using common::format;

namespace {

std::mutex g_mu;
std::filesystem::path g_system_dir = "/Library/LaunchAgents";

std::filesystem::path system_item() {
  std::lock_guard lock(g_mu);
  return g_system_dir / (std::string(config::kIdentifier) + ".plist");
}

bool regular_file(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string gui_domain() { return format("gui/{}", static_cast<unsigned>(::getuid())); }

std::string xml_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void override_system_dir_for_tests(std::filesystem::path dir) {
  std::lock_guard lock(g_mu);
  g_system_dir = std::move(dir);
}

common::Result<std::string, std::string> run(std::string_view a, std::string_view b) {
  sys::proc::Command cmd;
  cmd.program = sys::tools::program(sys::tools::Tool::Launchctl);
  cmd.args = {std::string(a), std::string(b)};
  auto out = sys::proc::run(cmd);
  if (!out) return common::err(format("could not run {}: {}", "launchctl", sys::error_text(out.error())));
  if (!sys::proc::exited_zero(out->status))
    return common::err(format("{} {} {} failed ({}): {}", "launchctl", a, b, sys::proc::status_text(out->status),
                              common::trim(sys::lossy_utf8(out->err))));
  return sys::lossy_utf8(out->out);
}

bool disabled_in(std::string_view listing, std::string_view label) {
  std::string quoted = format("\"{}\"", label);
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto arrow = line.find("=>");
    if (arrow == std::string_view::npos) continue;
    std::string_view word = common::trim(line.substr(arrow + 2));
    if (common::trim(line.substr(0, arrow)) == quoted && (word == "true" || word == "disabled")) return true;
  }
  return false;
}

common::Result<std::filesystem::path, std::string> link_path() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return common::err(std::string("HOME is not set, so there is no login-items directory to use"));
  return std::filesystem::path(home) / "Library" / "LaunchAgents" / (std::string(config::kIdentifier) + ".plist");
}

common::Status<std::string> set_installer_item(bool enabled) {
  auto r = run(enabled ? "enable" : "disable", gui_domain() + "/" + std::string(config::kIdentifier));
  if (!r) return common::err(r.error());
  return common::ok;
}

bool is_enabled() {
  if (regular_file(system_item())) {
    auto listing = run("print-disabled", gui_domain());
    if (!listing) {
      applog::debug(format("could not read this user's login-item override: {}", listing.error()));
      return true;
    }
    return !disabled_in(*listing, config::kIdentifier);
  }
  auto path = link_path();
  if (!path) {
    applog::warn(format("could not locate the login-items directory: {}", path.error()));
    return false;
  }
  return regular_file(*path);
}

std::string plist(std::string_view label, std::string_view program) {
  return format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>{}</string>\n"
      "\t\t<string>{}</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n",
      xml_escaped(label), xml_escaped(program), "--tray");
}

common::Result<std::filesystem::path, std::string> enable() {
  std::filesystem::path sys_item = system_item();
  if (regular_file(sys_item)) {
    auto r = set_installer_item(true);
    if (!r) return common::err(r.error());
    return sys_item;
  }
  auto path = link_path();
  if (!path) return common::err(path.error());
  auto self = sys::self_exe();
  if (!self) return common::err(format("could not locate {}: {}", "the vellmar app", sys::error_text(self.error())));
  if (auto e = sys::make_dirs(path->parent_path(), 0777))
    return common::err(format("could not create {}: {}", path->parent_path().string(), sys::error_text(*e)));
  auto w = sys::replace_file(*path, path->filename().string(), plist(config::kIdentifier, self->native()), 0644, false);
  if (!w) return common::err(format("could not write {}: {}", path->string(), sys::error_text(w.error().err)));
  return *path;
}

common::Status<std::string> disable() {
  if (regular_file(system_item())) {
    auto r = set_installer_item(false);
    if (!r) return common::err(r.error());
  }
  auto path = link_path();
  if (!path) return common::err(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return common::err(format("could not remove {}: {}", path->string(), sys::error_text(errno)));
  return common::ok;
}

}  // namespace startup_link

#include "sys/tools.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

namespace sys::tools {

namespace {

struct Entry {
  Tool tool;
  const char* program;
  bool beside_app;  // shipped in the application's own folder
};

// Every tool by its absolute path: a program of the same name earlier on the search path is
// never started in its place. The macOS tools are only started by the macOS backends.
constexpr Entry kTable[] = {
    {Tool::Launchctl, "/bin/launchctl", false},
    {Tool::Systemctl, "/usr/bin/systemctl", false},
#ifdef __APPLE__
    {Tool::Open, "/usr/bin/open", false},
#else
    {Tool::Open, "/usr/bin/xdg-open", false},
#endif
    {Tool::Ps, "/bin/ps", false},
#ifdef __APPLE__
    {Tool::Screencapture, "/usr/sbin/screencapture", false},
#else
    // X11 has no screenshot tool of the system's own: ours ships beside the application.
    {Tool::Screencapture, "vellmar-screencapture", true},
#endif
    {Tool::Scutil, "/usr/sbin/scutil", false},
    {Tool::Defaults, "/usr/bin/defaults", false},
};

std::mutex g_mu;
std::map<Tool, std::string>& overrides() {
  static std::map<Tool, std::string> m;
  return m;
}

std::optional<Platform> g_platform;

}  // namespace

Platform platform() {
  std::lock_guard lock(g_mu);
  return g_platform.value_or(common::kBuiltFor);
}

std::string_view platform_name(Platform p) { return p == Platform::Macos ? "macos" : "linux"; }

void override_platform_for_tests(Platform p) {
  std::lock_guard lock(g_mu);
  g_platform = p;
}

std::string program(Tool tool) {
  {
    std::lock_guard lock(g_mu);
    auto it = overrides().find(tool);
    if (it != overrides().end()) return it->second;
  }
  for (const auto& e : kTable) {
    if (e.tool != tool) continue;
    if (e.beside_app)
      if (auto self = self_exe()) return (self->parent_path() / e.program).native();
    return e.program;
  }
  return {};
}

std::string program_name(Tool tool) { return std::filesystem::path(program(tool)).filename().native(); }

void override_for_tests(Tool tool, std::string program) {
  std::lock_guard lock(g_mu);
  overrides()[tool] = std::move(program);
}

}  // namespace sys::tools

namespace sys {

namespace {
std::mutex g_exe_mu;
std::optional<std::filesystem::path> g_exe_override;
}  // namespace

common::Result<std::filesystem::path, int> self_exe() {
  {
    std::lock_guard lock(g_exe_mu);
    if (g_exe_override) return *g_exe_override;
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return common::err(errno);
  if (static_cast<std::size_t>(n) >= sizeof buf) return common::err(ENAMETOOLONG);
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

void override_self_exe_for_tests(std::filesystem::path path) {
  std::lock_guard lock(g_exe_mu);
  g_exe_override = std::move(path);
}

}  // namespace sys

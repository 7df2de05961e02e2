#include "startup_link/startup_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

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

// Why `path` could not be made, written or removed, in this program's words: the person reads
// it under "could not change start on login", where a system's numbered error says nothing.
std::string why(int err, const std::filesystem::path& path) {
  switch (err) {
    case ENOTDIR:
      // A file stands where a folder of the path belongs: the nearest one that exists says which.
      for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) return format("{} is a file, where a folder is needed", p.string());
          break;
        }
        if (p == p.parent_path()) break;
      }
      return format("a file stands where a folder of {} is needed", path.string());
    case EISDIR: return format("{} is a folder, where the entry file belongs", path.string());
    case EACCES:
    case EPERM: return format("this user may not change {}", path.parent_path().string());
    case EROFS: return format("{} is on a disk that can only be read", path.string());
    case ENOSPC: return "the disk is full";
    case EDQUOT: return "this user's disk quota is used up";
    case ENAMETOOLONG: return format("{} is too long a path", path.string());
    case ELOOP: return format("{} leads through a loop of links", path.string());
    default: {
      char buf[256];
      std::string text = strerror_r(err, buf, sizeof buf);
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    }
  }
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
  if (sys::tools::platform() == sys::tools::Platform::Linux) {
    // The base-directory rules: a relative XDG_CONFIG_HOME is ignored.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config && *config == '/') base = config;
    else if (home && *home) base = std::filesystem::path(home) / ".config";
    else return common::err(std::string("neither XDG_CONFIG_HOME nor HOME is set, so there is no autostart folder to use"));
    return base / "autostart" / (std::string(config::kIdentifier) + ".desktop");
  }
  if (!home || !*home) return common::err(std::string("HOME is not set, so there is no login-items directory to use"));
  return std::filesystem::path(home) / "Library" / "LaunchAgents" / (std::string(config::kIdentifier) + ".plist");
}

static std::string exec_quoted(std::string_view program) {
  // Inside double quotes the entry's Exec rules escape ", `, $ and \ with a backslash; the
  // value itself is a desktop-entry string, whose own escapes then double every backslash.
  // "%" starts a field code anywhere in Exec.
  std::string arg = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  arg += '"';
  std::string out;
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_entry(std::string_view program) {
  return format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} {}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      config::kProductName, exec_quoted(program), "--tray");
}

bool entry_enabled(std::string_view text) {
  bool in_main = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = common::trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with('[')) {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = common::trim(line.substr(0, eq)), value = common::trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

common::Status<std::string> set_installer_item(bool enabled) {
  auto r = run(enabled ? "enable" : "disable", gui_domain() + "/" + std::string(config::kIdentifier));
  if (!r) return common::err(r.error());
  return common::ok;
}

bool is_enabled() {
  if (sys::tools::platform() == sys::tools::Platform::Linux) {
    auto path = link_path();
    if (!path) {
      applog::warn(format("could not locate the autostart folder: {}", path.error()));
      return false;
    }
    // Read back: an entry the person switched off in the desktop's own settings is off.
    sys::Expect own;
    own.follow_links = true;  // the person's own folder: a link there is theirs
    auto text = sys::read_regular(*path, kMaxEntryBytes, own);
    return text && entry_enabled(*text);
  }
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
  bool on_linux = sys::tools::platform() == sys::tools::Platform::Linux;
  std::filesystem::path sys_item = system_item();
  if (!on_linux && regular_file(sys_item)) {
    auto r = set_installer_item(true);
    if (!r) return common::err(r.error());
    return sys_item;
  }
  auto path = link_path();
  if (!path) return common::err(path.error());
  auto self = sys::self_exe();
  if (!self) return common::err(format("could not locate {}: {}", "the vellmar app", why(self.error(), "/proc/self/exe")));
  if (auto e = sys::make_dirs(path->parent_path(), 0777))
    return common::err(format("could not create {}: {}", path->parent_path().string(), why(*e, path->parent_path())));
  std::string text = on_linux ? desktop_entry(self->native()) : plist(config::kIdentifier, self->native());
  auto w = sys::replace_file(*path, path->filename().string(), text, 0644, false);
  if (!w) return common::err(format("could not write {}: {}", path->string(), why(w.error().err, *path)));
  return *path;
}

common::Status<std::string> disable() {
  if (sys::tools::platform() == sys::tools::Platform::Macos && regular_file(system_item())) {
    auto r = set_installer_item(false);
    if (!r) return common::err(r.error());
  }
  auto path = link_path();
  if (!path) return common::err(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return common::err(format("could not remove {}: {}", path->string(), why(errno, *path)));
  return common::ok;
}

}  // namespace startup_link

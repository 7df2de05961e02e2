#include "tray/hostname.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "sys/fs.h"
#include "sys/proc.h"
#include "sys/tools.h"

namespace tray {

std::string identity_name(std::string_view text) {
  constexpr std::string_view suffix = ".local";
  if (text.size() > suffix.size()) {
    std::string_view tail = text.substr(text.size() - suffix.size());
    bool same = true;
    for (std::size_t i = 0; i < suffix.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(tail[i])) == suffix[i];
    if (same) return std::string(text.substr(0, text.size() - suffix.size()));
  }
  return std::string(text);
}

std::string hostname() {
  // The Mac's name for the local network comes from its configuration tool; elsewhere the
  // system's own host name is that name.
  if (sys::tools::platform() == sys::tools::Platform::Macos) {
    sys::proc::Command cmd;
    cmd.program = sys::tools::program(sys::tools::Tool::Scutil);
    cmd.args = {"--get", "LocalHostName"};
    if (auto out = sys::proc::run(cmd); out && sys::proc::exited_zero(out->status)) {
      std::string name(common::trim(sys::lossy_utf8(out->out)));
      if (!name.empty()) return name;
    }
  }
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf) == 0) {
    std::string name(common::trim(sys::lossy_utf8(std::string_view(buf, ::strnlen(buf, sizeof buf)))));
    if (!name.empty()) return identity_name(name);
  }
  if (const char* env = std::getenv("HOSTNAME")) {
    std::string name(common::trim(env));
    if (!name.empty()) return identity_name(name);
  }
  sys::Expect system_file;
  system_file.follow_links = true;  // a system file, commonly a link
  if (auto file = sys::read_regular("/etc/hostname", 4096, system_file)) {
    std::string name(common::trim(sys::lossy_utf8(*file)));
    if (!name.empty()) return name;
  }
  return "unknown";
}

}  // namespace tray

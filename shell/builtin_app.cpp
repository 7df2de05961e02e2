// The application's identity, and the release of resources the page made.
#include "shell/builtin.h"

namespace shell::builtin {

namespace {

using common::json::Value;

// The version of this shell layer, reported beside the program's own.
constexpr const char* kShellVersion = "1.0.0";

void text(Reply& r, std::string_view s) { r.ok(json_text(Value(s))); }

void version(Ctx& c, Args&, Reply r) { text(r, c.host.app.config().version); }
void name(Ctx& c, Args&, Reply r) { text(r, c.host.app.config().name); }
void shell_version(Ctx&, Args&, Reply r) { text(r, kShellVersion); }
void identifier(Ctx& c, Args&, Reply r) { text(r, c.host.app.config().id); }
// The program runs from a plain install here, never from a package bundle it could name.
void bundle_type(Ctx&, Args&, Reply r) { r.ok("null"); }
void supports_multiple_windows(Ctx&, Args&, Reply r) { r.ok("true"); }
// The platform this program was built for: the page decides by it, not by the web engine's
// idea of the machine.
void platform(Ctx&, Args&, Reply r) {
#ifdef __APPLE__
  text(r, "macos");
#else
  text(r, "linux");
#endif
}

void close(Ctx& c, Args& a, Reply r) {
  auto rid = a.rid("rid");
  if (a.failed()) return r.error(a.error());
  // Released after the answer: a tray icon or menu goes with its last holder.
  auto gone = c.host.resources.take(c.caller.page, *rid);
  for (auto it = c.host.trays.begin(); gone && it != c.host.trays.end(); ++it)
    if (it->second == gone) {
      c.host.trays.erase(it);
      break;
    }
  r.ok("null");
}

constexpr Entry kApp[] = {
    {"app.version", version},
    {"app.name", name},
    {"app.shell_version", shell_version},
    {"app.identifier", identifier},
    {"app.bundle_type", bundle_type},
    // The application-level listeners serve the back button and similar events of phone
    // systems; nothing here would ever call them.
    {"app.register_listener", unsupported},
    {"app.remove_listener", unsupported},
    {"app.supports_multiple_windows", supports_multiple_windows},
    {"app.platform", platform},
};

constexpr Entry kResources[] = {
    {"resources.close", close},
};

}  // namespace

std::span<const Entry> app_family() { return kApp; }
std::span<const Entry> resource_family() { return kResources; }

}  // namespace shell::builtin

#include "tray/status.h"

#include "common/text.h"
#include "config/config.h"
#include "service_ctl/service_ctl.h"
#include "sys/fs.h"
#include "sys/tools.h"

namespace tray {

namespace json = common::json;
using common::format;

namespace {

const json::Value* at(const json::Value& doc, std::string_view section, std::string_view key) {
  const json::Value* s = doc.get(section);
  return s && s->is_object() ? s->get(key) : nullptr;
}

bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }
const std::string* text(const json::Value* v) { return v && v->is_string() ? &v->as_string() : nullptr; }
std::uint64_t count(const json::Value* v) { return v ? v->as_u64().value_or(0) : 0; }

struct NoticeRow {
  std::string_view code, title, body;
};
constexpr NoticeRow kNotices[] = {
    {"auth_error", "vellmar — not registered", "no authentication token found. please run the installer again."},
    {"fatal_error", "vellmar — fatal error", "a fatal connection error occurred. check service logs."},
    {"network_error", "vellmar — network unreachable", "network was not reachable at startup. check internet connection."},
    {"config_error", "vellmar — config error", "config file missing or corrupted. please reinstall vellmar."},
    {"connection_failure", "vellmar — connection failed", "persistent connection failures. check service logs."},
};

}  // namespace

StatusDoc read_status_doc(const std::filesystem::path& root, std::chrono::system_clock::time_point now) {
  return service_ctl::read_status_document(root, now);
}

Status checking_status() { return {"service: checking...", "status: checking...", std::nullopt, Tone::Pending}; }

std::string truncate(std::string_view t, std::size_t max) {
  // Character boundaries: every byte that does not continue a UTF-8 sequence starts one.
  std::size_t chars = 0;
  for (char c : t) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars <= max) return std::string(t);
  std::size_t keep = max >= 3 ? max - 3 : 0, seen = 0, i = 0;
  for (; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
      if (seen == keep) break;
      ++seen;
    }
  }
  return std::string(t.substr(0, i)) + "...";
}

Status determine_status(const StatusDoc& doc, Service service) {
  if (service == Service::NotInstalled) return {std::string(kNotInstalledLine), "status: unknown", std::nullopt, Tone::Alert};
  if (service == Service::Stopped) return {"service: stopped", "status: unknown", std::nullopt, Tone::Alert};
  if (doc.kind == StatusDoc::Kind::Missing || doc.kind == StatusDoc::Kind::Torn)
    return {"service: running", "status: starting", std::nullopt, Tone::Pending};
  if (doc.kind == StatusDoc::Kind::Stale) return {"service: running", "status: not responding", std::nullopt, Tone::Alert};
  const json::Value& v = doc.value;
  const std::string* health = text(at(v, "health", "status"));
  if (health && !is_true(at(v, "firebase", "connected")) && *health != "unknown" && *health != "ok") {
    const std::string* code = text(at(v, "health", "error_code"));
    std::string shown = code ? *code : *health;
    const std::string* message = text(at(v, "health", "error_message"));
    return {"service: error", "status: " + common::ascii_lower(shown), "  " + truncate(message ? *message : shown, 60),
            Tone::Alert};
  }
  bool service_running = is_true(at(v, "service", "running"));
  const std::string* site_id = text(at(v, "firebase", "site_id"));
  bool enabled = is_true(at(v, "firebase", "enabled"));
  bool connected = is_true(at(v, "firebase", "connected"));
  std::string site = "disabled";
  bool has_site = site_id && !site_id->empty() && enabled;
  if (has_site) {
    const std::string* name = text(at(v, "firebase", "site_name"));
    std::string shown = truncate(name && !name->empty() ? *name : *site_id, 40);
    site = (connected ? "connected to " : "disconnected from ") + shown;
  }
  Tone tone = Tone::Alert;
  if (has_site && service_running) tone = connected ? Tone::Ok : Tone::Pending;
  return {service_running ? "service: running" : "service: stopped", "status: " + site, std::nullopt, tone};
}

std::optional<Viewing> viewing_line(const json::Value& doc) {
  if (!is_true(at(doc, "kavro", "active"))) return std::nullopt;
  std::uint64_t viewers = count(at(doc, "kavro", "viewers"));
  std::uint64_t controllers = count(at(doc, "kavro", "controllers"));
  const char* noun = viewers == 1 ? "viewer" : "viewers";
  Viewing out;
  if (viewers == 0) out.line = "kavro: capture active";
  else if (controllers == 0) out.line = format("kavro: {} {} watching", viewers, noun);
  else out.line = format("kavro: {} {} watching, {} in control", viewers, noun, controllers);
  out.since = count(at(doc, "kavro", "since"));
  const std::string* indicator = text(at(doc, "kavro", "indicator"));
  out.on_tray = indicator && *indicator == "tray";
  return out;
}

Notice problem_notice(std::string_view status_line) {
  while (status_line.starts_with("status: ")) status_line.remove_prefix(8);
  for (const auto& row : kNotices)
    if (row.code == status_line) return {row.title, std::string(row.body)};
  if (sys::tools::platform() == sys::tools::Platform::Macos)
    return {"vellmar — service stopped",
            "the service is not running.\nmacos starts it again on its own — if it stays down, reinstall vellmar."};
  return {"vellmar — service stopped",
          "the service is not running.\nif it stays down, restart it through systemd or reinstall vellmar."};
}

Notice problem_notice(const Status& status) {
  // No service to come back: a notice about a stop would promise what cannot happen.
  if (status.service == kNotInstalledLine)
    return {"vellmar — service not installed",
            "the vellmar service is not installed on this machine.\ninstall vellmar to run it here."};
  return problem_notice(status.status);
}

std::string agent_version(const std::filesystem::path& runtime_dir) {
  if (auto text = sys::read_regular(runtime_dir / "agent" / "VERSION", 4096)) {
    std::string v(common::trim(*text));
    if (!v.empty()) return v;
  }
  return std::string(config::kVersion);
}

}  // namespace tray

// Path texts: the user's and the application's folders, and lexical path arithmetic. Nothing
// here touches the disk; a path holding a NUL byte is refused, and a path resolved inside
// one of the folders must stay inside it.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/text.h"
#include "shell/builtin.h"

namespace shell::builtin {

namespace {

using common::json::Value;
namespace fs = std::filesystem;

std::optional<fs::path> special(GUserDirectory d) {
  const char* p = g_get_user_special_dir(d);
  if (!p) return std::nullopt;
  return fs::path(p);
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> directory(App& app, std::string_view name) {
  const std::string& id = app.config().id;
  fs::path data = g_get_user_data_dir(), config = g_get_user_config_dir(), cache = g_get_user_cache_dir();
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "cache") return cache;
  if (name == "config") return config;
  if (name == "data" || name == "localData") return data;
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "resource") return executable_dir();
  if (name == "temp") return fs::path(g_get_tmp_dir());
  if (name == "home") return fs::path(g_get_home_dir());
  if (name == "runtime") return fs::path(g_get_user_runtime_dir());
  if (name == "font") return data / "fonts";
  if (name == "executable") {
    const char* bin = g_getenv("XDG_BIN_HOME");
    return bin && *bin == '/' ? fs::path(bin) : fs::path(g_get_home_dir()) / ".local" / "bin";
  }
  if (name == "appConfig") return config / id;
  if (name == "appData" || name == "appLocalData") return data / id;
  if (name == "appCache") return cache / id;
  if (name == "appLog") return app.log_dir();
  return std::nullopt;
}

void text(Reply& r, const std::string& s) { r.ok(json_text(Value(s))); }

// "a//b/./c/../d" → "a/b/d"; "/.." stays "/"; "../a" keeps its ".."; empty → ".". One pass
// over the text: the page's input is bounded, but the work must not grow faster than it.
std::string normal(std::string_view p) {
  bool absolute = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view c : fs_scope::components(p)) {
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(c);
      continue;
    }
    parts.push_back(c);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool is_known_dir(std::string_view n) {
  static constexpr std::string_view kNames[] = {
      "audio", "cache", "config", "data", "localData", "document", "download", "picture", "public", "video", "desktop",
      "template", "resource", "temp", "home", "runtime", "font", "executable", "appConfig", "appData", "appLocalData",
      "appCache", "appLog"};
  for (auto k : kNames)
    if (k == n) return true;
  return false;
}

void resolve_directory(Ctx& c, Args& a, Reply r) {
  const std::string* dir = a.text("directory");
  const std::string* sub = a.path("path", false);
  if (dir && !is_known_dir(*dir)) a.fail("directory", "unknown directory " + common::escape_control(*dir));
  if (a.failed()) return r.error(a.error());
  auto base = directory(c.host.app, *dir);
  if (!base) return r.error(common::format("the {} directory is not available", *dir));
  if (!sub || sub->empty()) return text(r, normal(base->string()));
  // Inside the folder only: no absolute path, no way up.
  fs::path rel(*sub);
  if (rel.is_absolute()) return r.error(fs_scope::forbidden(*sub));
  for (const auto& part : rel)
    if (part == "..") return r.error(fs_scope::forbidden(*sub));
  text(r, normal((*base / rel).string()));
}

// Lists of path parts are bounded in count and in total length: past either the call is
// refused with the bound, before any work.
constexpr std::size_t kMaxParts = 4096;
constexpr std::size_t kMaxPartsBytes = 64 * 1024;

std::optional<std::vector<std::string>> paths_of(Args& a) {
  const Value* list = a.any("paths");
  if (a.failed()) return std::nullopt;
  std::vector<std::string> out;
  if (!list->is_array()) {
    a.fail("paths", "expected a list of strings");
    return std::nullopt;
  }
  if (list->as_array().size() > kMaxParts) {
    a.fail("paths", common::format("expected at most {} paths", kMaxParts));
    return std::nullopt;
  }
  std::size_t bytes = 0;
  for (const auto& p : list->as_array()) {
    if (!p.is_string() || p.as_string().find('\0') != std::string::npos) {
      a.fail("paths", "expected a list of paths");
      return std::nullopt;
    }
    bytes += p.as_string().size();
    if (bytes > kMaxPartsBytes) {
      a.fail("paths", common::format("the paths are longer than {} bytes together", kMaxPartsBytes));
      return std::nullopt;
    }
    out.push_back(p.as_string());
  }
  return out;
}

// Appends `part` to `out` with one separator between them.
void append_part(std::string& out, std::string_view part) {
  if (!out.empty() && out.back() != '/') out += '/';
  out += part;
}

// From the working folder, each absolute path starting afresh.
void resolve(Ctx&, Args& a, Reply r) {
  auto paths = paths_of(a);
  if (!paths) return r.error(a.error());
  std::error_code ec;
  std::string out = fs::current_path(ec).native();
  if (ec || out.empty()) out = "/";
  for (const auto& p : *paths) {
    if (!p.empty() && p.front() == '/') out = p;
    else append_part(out, p);
  }
  text(r, normal(out));
}

void join(Ctx&, Args& a, Reply r) {
  auto paths = paths_of(a);
  if (!paths) return r.error(a.error());
  std::string out;
  for (const auto& p : *paths) {
    if (p.empty()) continue;
    // Joined, never replaced: a later absolute part is one more component.
    if (out.empty()) out = p;
    else append_part(out, std::string_view(p).substr(std::min(p.find_first_not_of('/'), p.size())));
  }
  text(r, normal(out));
}

void normalize(Ctx&, Args& a, Reply r) {
  const std::string* p = a.path("path");
  if (a.failed()) return r.error(a.error());
  text(r, normal(*p));
}

fs::path trimmed(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

void dirname(Ctx&, Args& a, Reply r) {
  const std::string* p = a.path("path");
  if (a.failed()) return r.error(a.error());
  fs::path t = trimmed(*p);
  if (!t.has_relative_path() || t.parent_path().empty())
    return r.error(common::format("the path has no parent: {}", common::escape_control(*p)));
  text(r, t.parent_path().string());
}

void extname(Ctx&, Args& a, Reply r) {
  const std::string* p = a.path("path");
  if (a.failed()) return r.error(a.error());
  std::string ext = trimmed(*p).extension().string();
  if (ext.empty()) return r.error(common::format("the path has no extension: {}", common::escape_control(*p)));
  text(r, ext.substr(1));
}

void basename(Ctx&, Args& a, Reply r) {
  const std::string* p = a.path("path");
  const std::string* ext = a.text("ext", false);
  if (a.failed()) return r.error(a.error());
  fs::path t = trimmed(*p);
  if (!t.has_relative_path()) return r.error(common::format("the path has no name: {}", common::escape_control(*p)));
  std::string name = t.filename().string();
  if (ext && !ext->empty() && name.size() > ext->size() && name.compare(name.size() - ext->size(), ext->size(), *ext) == 0)
    name.resize(name.size() - ext->size());
  text(r, name);
}

void is_absolute(Ctx&, Args& a, Reply r) {
  const std::string* p = a.path("path");
  if (a.failed()) return r.error(a.error());
  answer(r, !p->empty() && p->front() == '/');
}

constexpr Entry kEntries[] = {
    {"path.resolve_directory", resolve_directory},
    {"path.resolve", resolve},
    {"path.normalize", normalize},
    {"path.join", join},
    {"path.dirname", dirname},
    {"path.extname", extname},
    {"path.basename", basename},
    {"path.is_absolute", is_absolute},
};

}  // namespace

std::span<const Entry> path_family() { return kEntries; }

}  // namespace shell::builtin

#include "permissions.h"

#include "common/url.h"
#include "origin.h"

namespace permissions {

namespace {

// The shell's default command sets of its facility groups, for local pages in "main".
// "app.shell_version" is the query of the shell's own version.
constexpr std::string_view kLocal[] = {
    "app.bundle_type", "app.identifier", "app.name", "app.register_listener", "app.remove_listener",
    "app.supports_multiple_windows", "app.version", "app.shell_version",
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    "image.from_bytes", "image.from_path", "image.new", "image.rgba", "image.size",
    "menu.append", "menu.create_default", "menu.get", "menu.insert", "menu.is_checked", "menu.is_enabled",
    "menu.items", "menu.new", "menu.popup", "menu.prepend", "menu.remove", "menu.remove_at",
    "menu.set_accelerator", "menu.set_as_app_menu", "menu.set_as_help_menu_for_nsapp", "menu.set_as_window_menu",
    "menu.set_as_windows_menu_for_nsapp", "menu.set_checked", "menu.set_enabled", "menu.set_icon", "menu.set_text",
    "menu.text",
    "path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join", "path.normalize",
    "path.resolve", "path.resolve_directory",
    "resources.close",
    "tray.get_by_id", "tray.new", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
    "tray.set_icon_with_as_template", "tray.set_menu", "tray.set_show_menu_on_left_click", "tray.set_temp_dir_path",
    "tray.set_title", "tray.set_tooltip", "tray.set_visible",
    "webview.get_all_webviews", "webview.internal_toggle_devtools", "webview.webview_position", "webview.webview_size",
    "window.activity_name", "window.available_monitors", "window.current_monitor", "window.cursor_position",
    "window.get_all_windows", "window.inner_position", "window.inner_size", "window.internal_toggle_maximize",
    "window.is_always_on_top", "window.is_closable", "window.is_decorated", "window.is_enabled", "window.is_focused",
    "window.is_fullscreen", "window.is_maximizable", "window.is_maximized", "window.is_minimizable",
    "window.is_minimized", "window.is_resizable", "window.is_visible", "window.monitor_from_point",
    "window.outer_position", "window.outer_size", "window.primary_monitor", "window.scale_factor",
    "window.scene_identifier", "window.theme", "window.title",
};

// For pages of the service's web origins, in "main" and every session window.
constexpr std::string_view kRemote[] = {
    "event.listen", "event.unlisten", "window.close", "window.minimize", "window.toggle_maximize",
    "window.internal_toggle_maximize", "window.is_maximized", "window.start_dragging",
};

Table build() {
  Table t;
  for (auto c : kLocal) t[std::string(c)].push_back(Entry{std::nullopt, {"main"}});
  for (auto c : kRemote)
    for (auto host : {origin::kProductionHost, origin::kDevelopmentHost})
      t[std::string(c)].push_back(Entry{std::string(host), {"main", "kavro-*"}});
  return t;
}

// "https://<host>/*" with the query and fragment patterns widened to "*": scheme https,
// exactly that host, no port.
bool remote_matches(const std::string& host, std::string_view page) {
  auto url = common::url::parse(page);
  return url && url->scheme == "https" && url->host && *url->host == host && !url->port;
}

}  // namespace

const Table& table() {
  static const Table t = build();
  return t;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: the last '*' seen.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool allowed(const Table& table, std::string_view command, std::string_view label, std::string_view page, bool local) {
  auto it = table.find(command);
  if (it == table.end()) return false;
  for (const auto& e : it->second) {
    bool context = e.remote_host ? !local && remote_matches(*e.remote_host, page) : local;
    if (!context) continue;
    for (const auto& w : e.windows)
      if (label_matches(w, label)) return true;
  }
  return false;
}

}  // namespace permissions

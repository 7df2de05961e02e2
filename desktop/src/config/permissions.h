// The shell's built-in commands the page may call, from the main window only, and the paths
// their file-system questions may reach. Everything else the shell offers is refused.
#pragma once

#include <string_view>

namespace config {

inline constexpr std::string_view kGrantedBuiltins[] = {
    // application
    "app.version", "app.name", "app.shell_version", "app.identifier", "app.bundle_type", "app.register_listener",
    "app.remove_listener", "app.supports_multiple_windows", "app.platform",
    // events
    "event.listen", "event.unlisten", "event.emit", "event.emit_to",
    // images
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    // menus
    "menu.new", "menu.append", "menu.prepend", "menu.insert", "menu.remove", "menu.remove_at", "menu.items", "menu.get",
    "menu.popup", "menu.create_default", "menu.set_as_app_menu", "menu.set_as_window_menu",
    "menu.set_as_windows_menu_for_nsapp", "menu.set_as_help_menu_for_nsapp", "menu.text", "menu.set_text",
    "menu.is_enabled", "menu.set_enabled", "menu.set_accelerator", "menu.is_checked", "menu.set_checked",
    "menu.set_icon",
    // paths
    "path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname", "path.extname",
    "path.basename", "path.is_absolute",
    // resources
    "resources.close",
    // tray icon
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_menu", "tray.set_tooltip",
    "tray.set_title", "tray.set_visible", "tray.set_temp_dir_path", "tray.set_icon_as_template",
    "tray.set_icon_with_as_template", "tray.set_show_menu_on_left_click",
    // web views
    "webview.get_all_webviews", "webview.webview_position", "webview.webview_size", "webview.internal_toggle_devtools",
    // window questions
    "window.get_all_windows", "window.scale_factor", "window.inner_position", "window.outer_position",
    "window.inner_size", "window.outer_size", "window.is_fullscreen", "window.is_minimized", "window.is_maximized",
    "window.is_focused", "window.is_decorated", "window.is_resizable", "window.is_maximizable",
    "window.is_minimizable", "window.is_closable", "window.is_visible", "window.is_enabled", "window.title",
    "window.current_monitor", "window.primary_monitor", "window.monitor_from_point", "window.available_monitors",
    "window.cursor_position", "window.theme", "window.is_always_on_top", "window.activity_name",
    "window.scene_identifier",
    // window actions
    "window.close", "window.minimize", "window.toggle_maximize", "window.internal_toggle_maximize",
    "window.start_dragging",
    // dialog
    "dialog.open",
    // file system
    "fs.exists", "fs.read_dir", "fs.stat",
};
static_assert(std::size(kGrantedBuiltins) == 101);

// Every path: the page may ask about the whole disk (it never reads contents).
inline constexpr std::string_view kFsAllow[] = {"**"};

}  // namespace config

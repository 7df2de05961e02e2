// The web views: one per window, labelled like it. Positions and sizes are physical pixels.
#include "shell/builtin.h"

namespace shell::builtin {

namespace {

using common::json::Value;

int scale_of(Ctx& c) { return gtk_widget_get_scale_factor(GTK_WIDGET(c.caller.view)); }

void get_all_webviews(Ctx& c, Args&, Reply r) {
  Value list = Value::array();
  for (const auto& w : c.host.windows()) list.push(Value::object().set("label", w.label).set("windowLabel", w.label));
  r.ok(json_text(list));
}

// Where the web view sits inside its window (below a menu bar, when there is one).
void position(Ctx& c, Args&, Reply r) {
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(c.caller.view), GTK_WIDGET(c.caller.window), 0, 0, &x, &y);
  r.ok(json_text(Value::object().set("x", x * scale_of(c)).set("y", y * scale_of(c))));
}

void size(Ctx& c, Args&, Reply r) {
  GtkAllocation a{};
  gtk_widget_get_allocation(GTK_WIDGET(c.caller.view), &a);
  r.ok(json_text(Value::object().set("width", a.width * scale_of(c)).set("height", a.height * scale_of(c))));
}

// Opens or closes the inspector where the build enables developer tools; release builds
// have none, and the toggle then does nothing.
void toggle_devtools(Ctx& c, Args&, Reply r) {
  WebKitSettings* s = webkit_web_view_get_settings(c.caller.view);
  if (webkit_settings_get_enable_developer_extras(s)) {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(c.caller.view);
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
  }
  r.ok("null");
}

constexpr Entry kEntries[] = {
    {"webview.get_all_webviews", get_all_webviews},
    {"webview.webview_position", position},
    {"webview.webview_size", size},
    {"webview.internal_toggle_devtools", toggle_devtools},
};

}  // namespace

std::span<const Entry> webview_family() { return kEntries; }

}  // namespace shell::builtin

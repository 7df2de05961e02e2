// Window actions and questions about the calling window and the screens. Positions and sizes
// are physical pixels.
#include <cmath>

#include "shell/builtin.h"
#include "shell/chrome.h"

namespace shell::builtin {

namespace {

using common::json::Value;

GdkWindow* gdk_of(Ctx& c) { return gtk_widget_get_window(GTK_WIDGET(c.caller.window)); }
int scale_of(Ctx& c) { return gtk_widget_get_scale_factor(GTK_WIDGET(c.caller.window)); }
bool has_state(Ctx& c, GdkWindowState s) {
  GdkWindow* w = gdk_of(c);
  return w && (gdk_window_get_state(w) & s);
}

Value point(int x, int y) { return Value::object().set("x", x).set("y", y); }
Value size(int w, int h) { return Value::object().set("width", w).set("height", h); }

Value monitor_record(GdkMonitor* m) {
  if (!m) return Value();
  GdkRectangle g{}, work{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Value::object()
      .set("name", model ? Value(std::string(model)) : Value())
      .set("size", size(g.width * s, g.height * s))
      .set("position", point(g.x * s, g.y * s))
      .set("workArea", Value::object()
                           .set("position", point(work.x * s, work.y * s))
                           .set("size", size(work.width * s, work.height * s)))
      .set("scaleFactor", s);
}

GdkDisplay* display_of(Ctx& c) { return gtk_widget_get_display(GTK_WIDGET(c.caller.window)); }

// The main screen: the one marked primary, else the one at the origin.
GdkMonitor* primary(GdkDisplay* d) {
  if (!d) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (m) return m;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &g);
    if (g.x == 0 && g.y == 0) return gdk_display_get_monitor(d, i);
  }
  return gdk_display_get_n_monitors(d) > 0 ? gdk_display_get_monitor(d, 0) : nullptr;
}

void done(Reply& r) { r.ok("null"); }

// ---- actions

void close(Ctx& c, Args&, Reply r) {
  if (c.caller.shell->on_close_requested) c.caller.shell->on_close_requested(*c.caller.shell);
  done(r);
}
void minimize(Ctx& c, Args&, Reply r) {
  c.caller.shell->minimize();
  done(r);
}
void toggle_maximize(Ctx& c, Args&, Reply r) {
  if (gtk_window_is_maximized(c.caller.window)) gtk_window_unmaximize(c.caller.window);
  else gtk_window_maximize(c.caller.window);
  done(r);
}
// Moves the window as its title bar would, for the press the page has now: once the pressed
// pointer travels.
void start_dragging(Ctx& c, Args&, Reply r) {
  chrome::move_when_dragged(c.caller.window, GTK_WIDGET(c.caller.view));
  done(r);
}

// ---- questions

void get_all_windows(Ctx& c, Args&, Reply r) {
  Value list = Value::array();
  for (const auto& w : c.host.windows()) list.push(Value(w.label));
  r.ok(json_text(list));
}
void scale_factor(Ctx& c, Args&, Reply r) { r.ok(json_text(Value(scale_of(c)))); }
void inner_position(Ctx& c, Args&, Reply r) {
  int x = 0, y = 0;
  if (GdkWindow* w = gdk_of(c)) gdk_window_get_origin(w, &x, &y);
  r.ok(json_text(point(x * scale_of(c), y * scale_of(c))));
}
void outer_position(Ctx& c, Args&, Reply r) {
  GdkRectangle f{};
  if (GdkWindow* w = gdk_of(c)) gdk_window_get_frame_extents(w, &f);
  r.ok(json_text(point(f.x * scale_of(c), f.y * scale_of(c))));
}
void inner_size(Ctx& c, Args&, Reply r) {
  int w = 0, h = 0;
  gtk_window_get_size(c.caller.window, &w, &h);
  r.ok(json_text(size(w * scale_of(c), h * scale_of(c))));
}
void outer_size(Ctx& c, Args&, Reply r) {
  GdkRectangle f{};
  if (GdkWindow* w = gdk_of(c)) gdk_window_get_frame_extents(w, &f);
  r.ok(json_text(size(f.width * scale_of(c), f.height * scale_of(c))));
}
void is_fullscreen(Ctx& c, Args&, Reply r) { answer(r, has_state(c, GDK_WINDOW_STATE_FULLSCREEN)); }
void is_minimized(Ctx& c, Args&, Reply r) { answer(r, has_state(c, GDK_WINDOW_STATE_ICONIFIED)); }
void is_maximized(Ctx& c, Args&, Reply r) { answer(r, gtk_window_is_maximized(c.caller.window)); }
void is_focused(Ctx& c, Args&, Reply r) { answer(r, gtk_window_is_active(c.caller.window)); }
void is_decorated(Ctx& c, Args&, Reply r) { answer(r, gtk_window_get_decorated(c.caller.window)); }
// GTK offers maximizing exactly when the window can be resized.
void is_resizable(Ctx& c, Args&, Reply r) { answer(r, gtk_window_get_resizable(c.caller.window)); }
void is_minimizable(Ctx& c, Args&, Reply r) {
  answer(r, gtk_window_get_type_hint(c.caller.window) == GDK_WINDOW_TYPE_HINT_NORMAL);
}
void is_closable(Ctx& c, Args&, Reply r) { answer(r, gtk_window_get_deletable(c.caller.window)); }
void is_visible(Ctx& c, Args&, Reply r) { answer(r, gtk_widget_get_visible(GTK_WIDGET(c.caller.window))); }
void is_enabled(Ctx& c, Args&, Reply r) { answer(r, gtk_widget_get_sensitive(GTK_WIDGET(c.caller.window))); }
void is_always_on_top(Ctx& c, Args&, Reply r) { answer(r, has_state(c, GDK_WINDOW_STATE_ABOVE)); }
void title(Ctx& c, Args&, Reply r) {
  const char* t = gtk_window_get_title(c.caller.window);
  r.ok(json_text(Value(std::string(t ? t : ""))));
}
void theme(Ctx& c, Args&, Reply r) { r.ok(json_text(Value(c.host.app.draws_dark() ? "dark" : "light"))); }
void current_monitor(Ctx& c, Args&, Reply r) {
  GdkWindow* w = gdk_of(c);
  r.ok(json_text(monitor_record(w ? gdk_display_get_monitor_at_window(display_of(c), w) : nullptr)));
}
void primary_monitor(Ctx& c, Args&, Reply r) { r.ok(json_text(monitor_record(primary(display_of(c))))); }
void available_monitors(Ctx& c, Args&, Reply r) {
  Value list = Value::array();
  GdkDisplay* d = display_of(c);
  for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i) list.push(monitor_record(gdk_display_get_monitor(d, i)));
  r.ok(json_text(list));
}
// The screen that holds a physical point; null when none does.
void monitor_from_point(Ctx& c, Args& a, Reply r) {
  auto x = a.number("x");
  auto y = a.number("y");
  if (a.failed()) return r.error(a.error());
  GdkDisplay* d = display_of(c);
  for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    double s = gdk_monitor_get_scale_factor(m);
    if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s)
      return r.ok(json_text(monitor_record(m)));
  }
  r.ok("null");
}
void cursor_position(Ctx& c, Args&, Reply r) {
  GdkSeat* seat = gdk_display_get_default_seat(display_of(c));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  gint x = 0, y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  r.ok(json_text(point(x * scale_of(c), y * scale_of(c))));
}

constexpr Entry kEntries[] = {
    {"window.close", close},
    {"window.minimize", minimize},
    {"window.toggle_maximize", toggle_maximize},
    {"window.internal_toggle_maximize", toggle_maximize},
    {"window.start_dragging", start_dragging},
    {"window.get_all_windows", get_all_windows},
    {"window.scale_factor", scale_factor},
    {"window.inner_position", inner_position},
    {"window.outer_position", outer_position},
    {"window.inner_size", inner_size},
    {"window.outer_size", outer_size},
    {"window.is_fullscreen", is_fullscreen},
    {"window.is_minimized", is_minimized},
    {"window.is_maximized", is_maximized},
    {"window.is_focused", is_focused},
    {"window.is_decorated", is_decorated},
    {"window.is_resizable", is_resizable},
    {"window.is_maximizable", is_resizable},
    {"window.is_minimizable", is_minimizable},
    {"window.is_closable", is_closable},
    {"window.is_visible", is_visible},
    {"window.is_enabled", is_enabled},
    {"window.title", title},
    {"window.current_monitor", current_monitor},
    {"window.primary_monitor", primary_monitor},
    {"window.monitor_from_point", monitor_from_point},
    {"window.available_monitors", available_monitors},
    {"window.cursor_position", cursor_position},
    {"window.theme", theme},
    {"window.is_always_on_top", is_always_on_top},
    // Activities and scenes exist only on phone systems.
    {"window.activity_name", unsupported},
    {"window.scene_identifier", unsupported},
};

}  // namespace

std::span<const Entry> window_family() { return kEntries; }

}  // namespace shell::builtin

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace shell {

std::uint64_t x11_id(GdkWindow* window) {
  return window && GDK_IS_X11_WINDOW(window) ? gdk_x11_window_get_xid(window) : 0;
}

namespace {
Display* x11_display() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
}
}  // namespace

// The server counts suspensions per client and drops ours when our connection closes.
bool x11_suspend_screen_saver(bool suspend) {
  Display* x = x11_display();
  int event = 0, error = 0;
  if (!x || !XScreenSaverQueryExtension(x, &event, &error)) return false;
  XScreenSaverSuspend(x, suspend ? True : False);
  XFlush(x);
  return true;
}

// The keys down on the server now, by key code; none where the display is not X.
std::optional<std::set<std::uint16_t>> x11_keys_down() {
  Display* x = x11_display();
  if (!x) return std::nullopt;
  char keys[32] = {};
  XQueryKeymap(x, keys);
  std::set<std::uint16_t> down;
  for (unsigned code = 0; code < 256; ++code)
    if (keys[code / 8] & (1 << (code % 8))) down.insert(static_cast<std::uint16_t>(code));
  return down;
}

bool x11_reset_screen_saver() {
  Display* x = x11_display();
  if (!x) return false;
  XResetScreenSaver(x);
  XFlush(x);
  return true;
}

// Whether a window manager runs that would minimise the window: one holds the screen's
// window-manager selection, and the allowed actions it lists for the window (a manager that
// left keeps its list there) include minimising, or it lists none (it predates those lists).
// Not on X: the compositor is asked.
bool x11_may_minimize(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return true;
  GdkDisplay* gd = gdk_window_get_display(window);
  Display* x = gdk_x11_display_get_xdisplay(gd);
  const std::string selection = "WM_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_window_get_screen(window)));
  if (XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gd);
  int got = XGetWindowProperty(x, gdk_x11_window_get_xid(window), XInternAtom(x, "_NET_WM_ALLOWED_ACTIONS", False), 0,
                               256, False, XA_ATOM, &type, &format, &n, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gd);
  bool may = true;
  if (got == Success && data && type == XA_ATOM && format == 32) {
    const Atom minimize = XInternAtom(x, "_NET_WM_ACTION_MINIMIZE", False);
    may = false;
    for (unsigned long i = 0; i < n; ++i) may = may || reinterpret_cast<Atom*>(data)[i] == minimize;
  }
  if (data) XFree(data);
  return may;
}

namespace {
// The state a window manager set on the window (WM_STATE: 1 normal, 3 minimised); none where
// no manager took it in.
std::optional<long> wm_state(GdkWindow* window) {
  GdkDisplay* gd = gdk_window_get_display(window);
  Display* x = gdk_x11_display_get_xdisplay(gd);
  const Atom wm_state = XInternAtom(x, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gd);
  int got = XGetWindowProperty(x, gdk_x11_window_get_xid(window), wm_state, 0, 2, False, wm_state, &type, &format, &n,
                               &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gd);
  std::optional<long> state;
  if (got == Success && type == wm_state && format == 32 && n >= 1 && data) state = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  return state;
}
}  // namespace

// Whether a window manager took the window in: it marks each window it manages with
// WM_STATE. Not on X: the compositor always does.
bool x11_managed(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return true;
  return wm_state(window).has_value();
}

// Whether the window manager minimised the window, as the server holds it now: the toolkit
// learns it from an event a loaded loop may not have taken in yet.
bool x11_iconic(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return false;
  auto state = wm_state(window);
  return state && *state == IconicState;
}

}  // namespace shell

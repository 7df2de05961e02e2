#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>

#include <cstdint>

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

bool x11_reset_screen_saver() {
  Display* x = x11_display();
  if (!x) return false;
  XResetScreenSaver(x);
  XFlush(x);
  return true;
}

}  // namespace shell

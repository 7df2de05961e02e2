#include <gdk/gdkx.h>

#include <cstdint>

namespace shell {

std::uint64_t x11_id(GdkWindow* window) {
  return window && GDK_IS_X11_WINDOW(window) ? gdk_x11_window_get_xid(window) : 0;
}

}  // namespace shell

// What the window manager and the toolkit say of a client window on the test's X server: a
// CARDINAL list property (_NET_FRAME_EXTENTS, _GTK_FRAME_EXTENTS, _NET_WM_ICON) and whether
// _NET_WM_STATE holds a state (_NET_WM_STATE_MAXIMIZED_VERT, _NET_WM_STATE_HIDDEN).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace vellmar::testing::x11 {

// The property's values; empty when the window has none.
inline std::vector<long> cardinals(Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success && data)
    for (unsigned long i = 0; i < n; ++i) out.push_back(reinterpret_cast<long*>(data)[i]);
  if (data) XFree(data);
  return out;
}

inline bool in_state(Display* d, Window w, const char* state) {
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  bool found = false;
  const Atom want = XInternAtom(d, state, False);
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &n,
                         &after, &data) == Success && data)
    for (unsigned long i = 0; i < n; ++i) found = found || reinterpret_cast<Atom*>(data)[i] == want;
  if (data) XFree(data);
  return found;
}

}  // namespace vellmar::testing::x11

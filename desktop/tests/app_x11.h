// What a test sees of the desktop's windows on its X server: the mapped top-level window by
// title (or any by title, with its map and WM_STATE), its geometry and pixels, the window
// manager's close request, and what a window manager would see of the window in order. Include
// last: the X headers' macros would break project headers.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/x11/wm_state.h"

namespace testsupport::x11 {

// The program's windows come and go while the test looks at them: an X error about a window
// that just went is expected, not a reason to end the test (Xlib's default handler exits).
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }
inline void ignore_x_errors() { XSetErrorHandler(ignore_x_error); }

// The top-level window with this title, 0 when none is mapped.
inline Window find_window(Display* d, const char* title) {
  ignore_x_errors();
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(d, kids[i], &name) && name && std::string(name) == title && XGetWindowAttributes(d, kids[i], &a) &&
        a.map_state == IsViewable)
      found = kids[i];
    if (name) XFree(name);
  }
  if (kids) XFree(kids);
  return found;
}

// The window with this title anywhere in the tree, mapped or not (a window manager puts the
// program's window inside a frame of its own and unmaps it while minimised); 0 when none.
inline Window find_named(Display* d, const char* title, Window from = 0) {
  ignore_x_errors();
  if (!from) from = DefaultRootWindow(d);
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, from, &root_ret, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, kids[i], &name) && name && std::string(name) == title) found = kids[i];
    if (name) XFree(name);
    if (!found) found = find_named(d, title, kids[i]);
  }
  if (kids) XFree(kids);
  return found;
}

inline bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The window's WM_STATE as its window manager set it: 1 normal, 3 iconic (minimised), 0
// withdrawn; -1 when it has none (no window manager, or never mapped).
inline long wm_state(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  long state = -1;
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  if (XGetWindowProperty(d, w, wm_state, 0, 2, False, wm_state, &type, &format, &n, &after, &data) == Success && data &&
      n >= 1)
    state = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  return state;
}

// The window the window manager says has the focus (_NET_ACTIVE_WINDOW); 0 when none.
inline Window active_window(Display* d) {
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  Window w = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                         &type, &format, &n, &after, &data) == Success && data && n == 1)
    w = reinterpret_cast<Window*>(data)[0];
  if (data) XFree(data);
  return w;
}

// A stand-in for a window manager that never minimises: it holds the screen's
// window-manager selection and does nothing. Its window, which holds the selection as long as
// the connection lives.
inline Window hold_window_manager_selection(Display* d) {
  Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "WM_S0", False), owner, CurrentTime);
  XSync(d, False);
  return owner;
}

// The allowed actions of a window manager that left are still on the window: minimising
// among them.
inline void leave_stale_allowed_actions(Display* d, Window w) {
  const Atom minimize = XInternAtom(d, "_NET_WM_ACTION_MINIMIZE", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_ALLOWED_ACTIONS", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&minimize), 1);
  XSync(d, False);
}

// What a window manager would see of the window `w`, in the order the server delivered it: the
// program asking to minimise it ("minimise": WM_CHANGE_STATE to iconic, sent to the root), the
// program's loop answering a ping ("pong") and the window going ("unmap"). Each kind is noted
// once, when it first comes. A connection of its own, watching the root from its start.
class RootWatch {
 public:
  RootWatch(const std::string& display, Window w) : d_(XOpenDisplay(display.c_str())), w_(w) {
    if (!d_) return;
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
  }
  ~RootWatch() {
    if (d_) XCloseDisplay(d_);
  }
  RootWatch(const RootWatch&) = delete;
  RootWatch& operator=(const RootWatch&) = delete;

  // Asks the program's loop for an answer, as a window manager checks that a program still
  // runs (the toolkit answers on its own).
  void ping() {
    if (!d_) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w_;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "_NET_WM_PING", False));
    e.xclient.data.l[1] = CurrentTime;
    e.xclient.data.l[2] = static_cast<long>(w_);
    XSendEvent(d_, w_, False, NoEventMask, &e);
    XFlush(d_);
  }

  // What came so far, as "minimise pong unmap".
  std::string seen() {
    if (!d_) return "no display";
    const Atom change_state = XInternAtom(d_, "WM_CHANGE_STATE", False);
    const Atom protocols = XInternAtom(d_, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(d_, "_NET_WM_PING", False);
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == UnmapNotify && e.xunmap.window == w_) note("unmap");
      else if (e.type == ClientMessage && e.xclient.message_type == change_state && e.xclient.window == w_ &&
               e.xclient.data.l[0] == IconicState)
        note("minimise");
      else if (e.type == ClientMessage && e.xclient.message_type == protocols &&
               static_cast<Atom>(e.xclient.data.l[0]) == ping && static_cast<Window>(e.xclient.data.l[2]) == w_)
        note("pong");
    }
    return seen_;
  }

 private:
  void note(const std::string& what) {
    if ((" " + seen_ + " ").find(" " + what + " ") != std::string::npos) return;
    seen_ += (seen_.empty() ? "" : " ") + what;
  }

  Display* d_;
  Window w_;
  std::string seen_;
};

inline unsigned long pixel_at_centre(Display* d, Window w) {
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  XImage* img = XGetImage(d, w, a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0;
  unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

// A client message about the window `w` of the type named `type`, sent to `to` with `mask`.
inline void send_message(Display* d, Window w, const char* type, long l0, Window to, long mask) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, to, False, mask, &e);
  XFlush(d);
}

inline void request_close(Display* d, Window w) {
  send_message(d, w, "WM_PROTOCOLS", static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False)), w, NoEventMask);
}

// Asks the window manager to give the window the focus, as a task bar does (2: from a pager,
// the person asked for it).
inline void activate(Display* d, Window w) {
  send_message(d, w, "_NET_ACTIVE_WINDOW", 2, DefaultRootWindow(d), SubstructureRedirectMask | SubstructureNotifyMask);
}

// A plain window of another program, to take the focus away.
inline Window other_program(Display* d) {
  Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 1300, 700, 200, 200, 0, 0, 0x808080);
  XStoreName(d, other, "another program");
  XMapWindow(d, other);
  XFlush(d);
  return other;
}

// The mean brightness (0 … 255) of a square of the window around its centre: the page's
// background decides it, whatever a dot of its pattern or a line of text adds.
inline int brightness_at_centre(Display* d, Window w, int side = 40) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.width < side || a.height < side) return -1;
  XImage* img = XGetImage(d, w, (a.width - side) / 2, (a.height - side) / 2, side, side, AllPlanes, ZPixmap);
  if (!img) return -1;
  long sum = 0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      sum += ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff);
    }
  XDestroyImage(img);
  return static_cast<int>(sum / (3L * side * side));
}

// The window's inner size and its position on the screen.
struct Geometry {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};
inline Geometry geometry(Display* d, Window w) {
  XWindowAttributes a;
  Geometry g;
  if (!XGetWindowAttributes(d, w, &a)) return g;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
  g.width = static_cast<unsigned>(a.width);
  g.height = static_cast<unsigned>(a.height);
  return g;
}

// Up and no longer minimised: how a window that a second start brought back looks.
inline bool restored(Display* d, Window w) {
  return viewable(d, w) && wm_state(d, w) == 1 && !vellmar::testing::x11::in_state(d, w, "_NET_WM_STATE_HIDDEN");
}

// The window manager's list of windows (a middle press on the desktop) stays open while
// `look` runs, then Escape closes it.
template <class Look>
void with_window_list(Display* d, Look look) {
  XTestFakeMotionEvent(d, -1, 5, 5, CurrentTime);
  XTestFakeButtonEvent(d, 2, True, CurrentTime);
  XTestFakeButtonEvent(d, 2, False, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  look();
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Escape), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Escape), False, CurrentTime);
  XFlush(d);
}

}  // namespace testsupport::x11

#include "platform/linux/x11_connection.h"

#include <X11/Xlib.h>

#include <poll.h>

#include <cstdlib>
#include <mutex>

#include <X11/extensions/Xdamage.h>

namespace platform::x11 {
namespace {

thread_local int t_first_error = 0;

int on_protocol_error(Display*, XErrorEvent* e) {
  if (t_first_error == 0) t_first_error = e->error_code == 0 ? -1 : e->error_code;
  return 0;
}

// Xlib calls this first, then the connection's exit handler; neither ends the process.
int on_io_error(Display*) { return 0; }

void on_io_error_exit(Display*, void* data) {
  static_cast<std::atomic<bool>*>(data)->store(true);
}

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(on_protocol_error);
    XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

std::unique_ptr<Connection> Connection::open() {
  install_handlers_once();
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  Display* d = XOpenDisplay(name);
  if (d == nullptr) return nullptr;
  auto lost = std::make_shared<std::atomic<bool>>(false);
  XSetIOErrorExitHandler(d, on_io_error_exit, lost.get());
  return std::unique_ptr<Connection>(new Connection(d, std::move(lost), name));
}

bool Connection::stale() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name_ != name) return true;
  pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
  if (!lost() && poll(&p, 1, 0) > 0) XEventsQueued(dpy_, QueuedAfterReading);
  return lost();
}

Connection::~Connection() {
  // Closing a lost connection only frees the structures: its requests fail at once.
  XCloseDisplay(dpy_);
}

unsigned long Connection::root() const { return DefaultRootWindow(dpy_); }

int Connection::sync_errors() {
  XSync(dpy_, False);
  return take_error();
}

int Connection::take_error() {
  int e = t_first_error;
  t_first_error = 0;
  return e;
}

int damage_event_base(Display* dpy) {
  int event_base = 0, error_base = 0;
  if (!XDamageQueryExtension(dpy, &event_base, &error_base)) return -1;
  return event_base;
}

}  // namespace platform::x11

// One connection to the X server that survives the server going away: Xlib's fatal
// I/O error path is turned into a "lost" flag instead of ending the process, and
// protocol errors are recorded for the calling thread instead of printed.
//
// A connection is used by one thread at a time (the owner serialises its calls).
#pragma once

#include <atomic>
#include <memory>
#include <string>

// Xlib's types, without its macros (its "Status" would clash with ours).
struct _XDisplay;
typedef struct _XDisplay Display;

namespace platform::x11 {

class Connection {
 public:
  // Nothing when $DISPLAY is unset or cannot be opened.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* dpy() const { return dpy_; }
  unsigned long root() const;  // the default root window
  bool lost() const { return lost_->load(); }
  // Reads what the server sent, without blocking, so that a server that went away is
  // noticed (as lost) before the next request; also true when $DISPLAY now names
  // another server.
  bool stale();

  // Runs XSync and returns the first protocol error code raised by this thread since
  // the last call (0 for none).
  int sync_errors();
  // The first protocol error code raised by this thread since the last call.
  static int take_error();

 private:
  Connection(Display* d, std::shared_ptr<std::atomic<bool>> lost, std::string name)
      : dpy_(d), lost_(std::move(lost)), name_(std::move(name)) {}
  Display* dpy_;
  std::shared_ptr<std::atomic<bool>> lost_;
  std::string name_;
};

// An extension's first event code, or -1 when the server lacks it.
int damage_event_base(Display* dpy);

}  // namespace platform::x11

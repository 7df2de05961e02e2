// A private Xvfb for one test: ready once it reports itself through -displayfd,
// stopped on destruction (also when the test fails), and restartable on the same
// display number, at the same or another size. The child dies with the test
// process (testing/child).
//
//   vellmar::testing::x11::Xvfb x(640, 480);
//   x.export_display();                 // DISPLAY=:N for the code under test
//   auto* d = x.connect();              // an Xlib connection for the test itself
//   vellmar::testing::x11::fill_rect(d, 0, 0, 100, 100, 0xff0000);
#pragma once

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/child/child.h"

namespace vellmar::testing::x11 {

struct XvfbOptions {
  uint32_t width = 640;
  uint32_t height = 480;
  std::vector<std::string> extra_args;  // e.g. "+extension", "MIT-SHM"
};

class Xvfb {
 public:
  explicit Xvfb(XvfbOptions o) : options_(std::move(o)) {
    // As in the programs under test: a write to a server that went away must fail
    // with EPIPE, not end the test.
    signal(SIGPIPE, SIG_IGN);
    start();
  }
  explicit Xvfb(uint32_t width = 640, uint32_t height = 480, std::vector<std::string> extra_args = {})
      : Xvfb(XvfbOptions{width, height, std::move(extra_args)}) {}
  ~Xvfb() {
    disconnect();
    end_server();
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Starts the server: on the previous display number after a stop, else on a free
  // number drawn from a range (1000 and up) that servers picking the lowest free number
  // never reach, so that the number stays ours across restarts even while other tests
  // start servers beside this one.
  void start() {
    if (pid_ > 0) return;
    if (number_ >= 0) {
      if (!try_start(number_)) throw std::runtime_error("Xvfb did not start again on " + display());
      return;
    }
    std::random_device seed;
    std::mt19937 pick(seed() ^ static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int n = 1000 + static_cast<int>(pick() % 29000);
      if (try_start(n)) {
        number_ = n;
        return;
      }
    }
    throw std::runtime_error("Xvfb did not start");
  }

  // Ends the server and waits for it (SIGKILL after 5 s).
  void stop() { end_server(); }

  // Stops the server and starts it again on the same display number, at a new size
  // when one is given. The test's own connection is closed first.
  void restart(uint32_t width = 0, uint32_t height = 0) {
    disconnect();
    stop();
    if (width) options_.width = width;
    if (height) options_.height = height;
    start();
  }

  std::string display() const { return ":" + std::to_string(number_); }

  void export_display() const { setenv("DISPLAY", display().c_str(), 1); }
  pid_t pid() const { return pid_; }
  uint32_t width() const { return options_.width; }
  uint32_t height() const { return options_.height; }

  // The test's own connection (opened on first use, closed by restart and the destructor).
  Display* connect() {
    if (!dpy_) dpy_ = XOpenDisplay(display().c_str());
    if (!dpy_) throw std::runtime_error("cannot open " + display());
    return dpy_;
  }
  void disconnect() {
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

 private:
  // Runs Xvfb on :n and waits until it reports itself ready; false when it ends first.
  bool try_start(int n) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string screen = std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
    std::vector<std::string> args = {"Xvfb", ":" + std::to_string(n), "-displayfd", std::to_string(fds[1]),
                                     "-screen", "0", screen, "-nolisten", "tcp",
                                     // No server auto-repeat: on a loaded machine a release injected
                                     // late would otherwise type its key twice.
                                     "-r"};
    for (const auto& a : options_.extra_args) args.push_back(a);
    try {
      // SIGTERM when the test ends: Xvfb then removes its lock file and socket.
      pid_ = child::spawn(args, {.keep = {fds[1]}, .death_signal = SIGTERM});
    } catch (...) {
      close(fds[0]);
      close(fds[1]);
      throw;
    }
    close(fds[1]);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      ssize_t r = read(fds[0], buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    close(fds[0]);
    if (got.find('\n') == std::string::npos) {
      end_server();
      return false;
    }
    return true;
  }

  void end_server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

  XvfbOptions options_;
  pid_t pid_ = -1;
  int number_ = -1;
  Display* dpy_ = nullptr;
};

// Paints a rectangle of colour 0xRRGGBB straight onto the root window.
inline void fill_rect(Display* d, int x, int y, unsigned w, unsigned h, uint32_t rgb) {
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, w, h);
  XFreeGC(d, gc);
  XSync(d, False);
}

// Moves the pointer with XTEST, as a real device would.
inline void move_pointer(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
}

// Sets the root window's cursor to a standard cursor-font shape (XC_left_ptr, XC_xterm...).
inline void set_cursor(Display* d, unsigned shape) {
  Cursor c = XCreateFontCursor(d, shape);
  XDefineCursor(d, DefaultRootWindow(d), c);
  XFreeCursor(d, c);
  XSync(d, False);
}

}  // namespace vellmar::testing::x11

// A private Xvfb for one test: ready once it reports itself through -displayfd,
// stopped on destruction (also when the test fails), and restartable on the same
// display number, at the same or another size. The child dies with the test
// process (testing/child).
//
// Clients in the test's own network namespace reach it by its abstract socket. The file
// /tmp/.X11-unix/X<n> is another matter: every network namespace of the machine shares it,
// and a server started with -displayfd takes no lock file. So a second server on the same
// number, started by another test process in a network namespace of its own (where the
// abstract names do not clash), replaces that file with its own, and removes it when it
// ends. A client in another network namespace goes by socket_dir() instead: a folder of this
// server's own whose one entry is a hard link to its socket, checked to lead to this server.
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
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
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
    std::string dir = (std::filesystem::temp_directory_path() / "vellmar-x11-XXXXXX").native();
    if (!mkdtemp(dir.data())) throw std::runtime_error("no folder for the X server's socket");
    socket_dir_ = dir;
    try {
      start();
    } catch (...) {
      remove_socket_dir();
      throw;
    }
  }
  explicit Xvfb(uint32_t width = 640, uint32_t height = 480, std::vector<std::string> extra_args = {})
      : Xvfb(XvfbOptions{width, height, std::move(extra_args)}) {}
  ~Xvfb() {
    disconnect();
    end_server();
    remove_socket_dir();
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
  // Holds "X<n>", this server's socket and no other's, for as long as the server runs. A
  // client in another network namespace and a mount namespace of its own (as "ip netns exec"
  // gives) reaches the server on display() once this folder is bound over its
  // /tmp/.X11-unix ("mount --bind <socket_dir> /tmp/.X11-unix").
  const std::filesystem::path& socket_dir() const { return socket_dir_; }

  void export_display() const { setenv("DISPLAY", display().c_str(), 1); }
  pid_t pid() const { return pid_; }
  // The server's open sockets: one per client, and those it listens on. A client that closed
  // its connection is off the count once the server has read its end.
  std::size_t sockets() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      const auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.native().starts_with("socket:")) ++n;
    }
    return n;
  }
  // The count of sockets() once it is `n` or fewer, or after `limit` (closes that the server
  // has not read yet leave within it).
  std::size_t sockets_down_to(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::size_t now = sockets();
    for (const auto end = std::chrono::steady_clock::now() + limit; now > n && std::chrono::steady_clock::now() < end;
         now = sockets())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return now;
  }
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
                                     "-r",
                                     // No reset when the last client leaves: a reset makes a new socket
                                     // file where the old one went, which socket_dir()'s link does
                                     // not lead to (and the first client after it may go unserved).
                                     "-noreset"};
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
    if (got.find('\n') == std::string::npos || !claim_socket(n)) {
      end_server();
      return false;
    }
    return true;
  }

  // Links the server's socket file into socket_dir(). False when that file leads to another
  // server (one that took the number after this one): the number is then not this server's
  // to keep. Where no hard link can be made (another file system), the folder stays empty.
  bool claim_socket(int n) {
    const std::string shared = "/tmp/.X11-unix/X" + std::to_string(n);
    const std::string own = (socket_dir_ / ("X" + std::to_string(n))).native();
    for (const auto& old : std::filesystem::directory_iterator(socket_dir_)) unlink(old.path().c_str());
    if (link(shared.c_str(), own.c_str()) != 0) return errno != ENOENT;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (own.size() >= sizeof a.sun_path) return true;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", own.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ucred peer{};
    socklen_t len = sizeof peer;
    const bool ours = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == pid_;
    if (fd >= 0) close(fd);
    if (!ours) unlink(own.c_str());
    return ours;
  }

  void remove_socket_dir() {
    std::error_code ec;
    if (!socket_dir_.empty()) std::filesystem::remove_all(socket_dir_, ec);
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
  std::filesystem::path socket_dir_;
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

// A stand-in service on the test's session bus, written in Python (Debian's /usr/bin/python3
// with python3-dbus and python3-gi): started with the script's arguments, ready once it
// prints its first line on standard output (after it owns its bus name), told things through
// lines on its standard input, and ended on destruction. Its standard error goes to a log file
// that `log()` reads back for failure messages. The child dies with the test process.
//
//   vellmar::testing::dbus::PyService portal(source + "/testing/dbus/fake_portal.py", {out_file}, log_file);
//   portal.send("dark");
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child/child.h"

namespace vellmar::testing::dbus {

class PyService {
 public:
  PyService(const std::string& script, std::vector<std::string> args, std::string log_path,
            std::chrono::milliseconds ready_within = std::chrono::seconds(60))
      : log_path_(std::move(log_path)) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    args.insert(args.begin(), script);
    args.insert(args.begin(), "/usr/bin/python3");
    const int err = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    try {
      pid_ = child::spawn(args, {.in = in[0], .out = out[1], .err = err});
    } catch (...) {
      pid_ = -1;
    }
    if (err >= 0) close(err);
    close(in[0]);
    close(out[1]);
    if (pid_ < 0) {
      close(in[1]);
      close(out[0]);
      return;
    }
    in_ = in[1];
    // A loaded machine may take seconds to import the bindings and reach the bus.
    const auto until = std::chrono::steady_clock::now() + ready_within;
    std::string got;
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    ready_ = got.find('\n') != std::string::npos;
  }
  ~PyService() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PyService(const PyService&) = delete;
  PyService& operator=(const PyService&) = delete;

  bool ready() const { return ready_; }
  // One line to the service's standard input; false when it is gone.
  bool send(const std::string& line) {
    if (in_ < 0) return false;
    const std::string l = line + "\n";
    return write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // What the service wrote on its standard error.
  std::string log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  int in_ = -1;
  bool ready_ = false;
};

}  // namespace vellmar::testing::dbus

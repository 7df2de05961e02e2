// A private D-Bus session bus for one test: no service folders (nothing is activated),
// stopped on destruction; the child dies with the test process.
//
//   vellmar::testing::dbus::SessionBus bus;
//   setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include "testing/child/child.h"

namespace vellmar::testing::dbus {

// The limits a desktop session's own bus runs with (the daemon's built-in defaults are a
// system bus's). Above all the time a new connection has to authenticate: 30 s by default,
// which a client on a loaded machine (a sanitized program starting beside others) can
// overrun between connecting and authenticating; the daemon then closes the connection
// and the program goes on as if there were no session bus at all.
inline constexpr const char* kSessionLimits =
    "<limit name=\"auth_timeout\">240000</limit>"
    "<limit name=\"pending_fd_timeout\">150000</limit>"
    "<limit name=\"service_start_timeout\">120000</limit>"
    "<limit name=\"max_incoming_bytes\">1000000000</limit>"
    "<limit name=\"max_outgoing_bytes\">1000000000</limit>"
    "<limit name=\"max_message_size\">1000000000</limit>"
    "<limit name=\"max_completed_connections\">100000</limit>"
    "<limit name=\"max_incomplete_connections\">10000</limit>"
    "<limit name=\"max_connections_per_user\">100000</limit>"
    "<limit name=\"max_names_per_connection\">50000</limit>"
    "<limit name=\"max_match_rules_per_connection\">50000</limit>"
    "<limit name=\"max_replies_per_connection\">50000</limit>";

class SessionBus {
 public:
  SessionBus() {
    char tmpl[] = "/tmp/vellmar-bus-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("no folder for the bus");
    dir_ = tmpl;
    const std::string conf = dir_ + "/session.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << dir_
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                        << kSessionLimits << "</busconfig>\n";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    try {
      pid_ = child::spawn({"dbus-daemon", "--config-file=" + conf, "--nofork",
                           "--print-address=" + std::to_string(fds[1])},
                          {.out = STDOUT_FILENO, .err = STDERR_FILENO, .keep = {fds[1]}});
    } catch (...) {
      close(fds[0]);
      close(fds[1]);
      throw;
    }
    close(fds[1]);
    // A loaded machine may take a while to start the daemon; a signal that interrupts the
    // wait is no reason to give up on it.
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buf[512];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    auto nl = out.find('\n');
    if (nl == std::string::npos) {
      stop();
      throw std::runtime_error("dbus-daemon did not start");
    }
    address_ = out.substr(0, nl);
  }
  ~SessionBus() { stop(); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  // The daemon's process: a test stops and continues it to make a bus that answers late.
  pid_t pid() const { return pid_; }
  void export_address() const { setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      (void)!system(cmd.c_str());
      dir_.clear();
    }
  }

  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
};

}  // namespace vellmar::testing::dbus

// A private D-Bus session bus for one test: no service folders (nothing is activated),
// stopped on destruction; the child dies with the test process.
//
//   vellmar::testing::dbus::SessionBus bus;
//   setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace vellmar::testing::dbus {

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
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], 3);
      if (fds[1] != 3) close(fds[1]);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + conf).c_str(), "--nofork", "--print-address=3",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    std::string out;
    while (out.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buf[512];
      ssize_t n = read(fds[0], buf, sizeof buf);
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

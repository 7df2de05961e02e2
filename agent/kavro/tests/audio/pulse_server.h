// A private PulseAudio server for one test: a null sink as the default sink, a socket
// in a temporary folder, PULSE_SERVER pointing at it; killed (or stopped) by the test.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/child/child.h"

namespace vellmar::testing::pulse {

// A raw file of 48 kHz stereo float for `Server::play`: 440 Hz at half scale on the left,
// 1000 Hz at a quarter on the right.
inline void write_tone(const std::string& path, double seconds) {
  std::ofstream f(path, std::ios::binary);
  const size_t frames = size_t(seconds * 48000);
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / 48000.0;
    const float lr[2] = {float(0.5 * std::sin(2 * M_PI * 440 * t)), float(0.25 * std::sin(2 * M_PI * 1000 * t))};
    f.write(reinterpret_cast<const char*>(lr), sizeof lr);
  }
}

class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/vellmar-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The socket last: clients never see the server without its default sink.
    std::ofstream(dir_ + "/default.pa") << "load-module module-null-sink sink_name=vellmar_null rate=48000 channels=2\n"
                                        << "set-default-sink vellmar_null\n"
                                        << "load-module module-native-protocol-unix socket=" << socket()
                                        << " auth-anonymous=1\n";
    setenv("PULSE_SERVER", ("unix:" + socket()).c_str(), 1);
    start();
  }
  ~Server() {
    stop(SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string socket() const { return dir_ + "/native"; }
  const std::string& dir() const { return dir_; }

  void start() {
    std::filesystem::remove(socket());
    pid_ = spawn({"env", "HOME=" + dir_, "PULSE_RUNTIME_PATH=" + dir_, "PULSE_STATE_PATH=" + dir_, "pulseaudio", "-n", "-F", dir_ + "/default.pa", "--daemonize=no", "--exit-idle-time=-1",
                  "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(socket())) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pulseaudio did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Plays a raw file of 48 kHz stereo float into the null sink; returns the player's pid.
  pid_t play(const std::string& raw_file) const {
    return spawn({"pacat", "--playback", "-d", "vellmar_null", "--format=float32le", "--rate=48000", "--channels=2",
                  "--raw", raw_file});
  }

  static pid_t spawn(const std::vector<std::string>& args) {
    return vellmar::testing::child::spawn(args, {.out = STDOUT_FILENO, .err = STDERR_FILENO});
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace vellmar::testing::pulse

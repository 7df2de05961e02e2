// Runs the built vellmar-kavro with given arguments, environment and standard input, and
// collects its exit code, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child/child.h"

namespace proc {

struct Result {
  int code = -1;  // exit code; -1 when killed or timed out
  std::string out;
  std::string err;
};

inline std::string binary() {
  const char* dir = std::getenv("VELLMAR_BIN_DIR");
  return std::string(dir ? dir : ".") + "/vellmar-kavro";
}

// `env` entries "NAME=value" are the whole environment (plus PATH).
inline Result run(std::vector<std::string> args, const std::string& input, std::vector<std::string> env = {},
                  bool close_stdin = true, std::chrono::seconds timeout = std::chrono::seconds(60)) {  // the general minute
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  std::string bin = binary();
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  env.push_back("PATH=/usr/bin:/bin");
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  if (const char* lsan = std::getenv("LSAN_OPTIONS")) env.push_back(std::string("LSAN_OPTIONS=") + lsan);
  const pid_t pid = vellmar::testing::child::spawn(argv_s, {.in = in[0], .out = out[1], .err = err[1], .env = &env});
  close(in[0]);
  close(out[1]);
  close(err[1]);
  std::thread writer([fd = in[1], input, close_stdin] {
    signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (close_stdin) close(fd);
  });
  Result r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  bool timed_out = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!close_stdin) close(in[1]);
  writer.join();
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  r.code = (!timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fresh data root, removed with the object.
struct TempRoot {
  std::filesystem::path path;
  TempRoot() {
    char tmpl[] = "/tmp/vellmar-kavro-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string env() const { return "VELLMAR_DATA_ROOT=" + path.string(); }
  std::string log() const { return read_file(path / "logs" / "kavro" / "kavro.log"); }
};

}  // namespace proc

#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vellmar-desk-XXXXXX").native();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int LogRecorder::count(common::log::Level level, std::string_view text) const {
  int n = 0;
  for (const auto& line : capture_.sink().lines())
    if (line.level == level && line.message.find(text) != std::string::npos) ++n;
  return n;
}

std::vector<std::string> LogRecorder::lines() const {
  std::vector<std::string> out;
  for (const auto& line : capture_.sink().lines()) out.push_back(line.message);
  return out;
}

void write_file(const std::filesystem::path& p, std::string_view bytes, int mode) {
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_script(const std::filesystem::path& p, std::string_view body) {
  write_file(p, std::string("#!/bin/sh\n") + std::string(body) + "\n", 0755);
}

Child::Child(const std::string& shell_command) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", shell_command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  reaper_ = std::thread([this] {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    done_ = true;
  });
}

Child::~Child() {
  // The whole group: a lock holder's own child keeps the lock otherwise.
  ::kill(-pid_, SIGKILL);
  if (!done_) ::kill(pid_, SIGKILL);
  reaper_.join();
}

bool Child::exited() const { return done_; }

std::filesystem::path fakes_dir() {
  const char* d = std::getenv("VELLMAR_DESKTOP_FAKES");
  return d ? std::filesystem::path(d) : std::filesystem::path("desktop/tests/fakes");
}

}  // namespace testsupport

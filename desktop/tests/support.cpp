#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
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

Child::Child(const std::string& shell_command) : Child(std::vector<std::string>{"/bin/sh", "-c", shell_command}) {}

Child::Child(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Wait until the child runs its own program, so its executable link names it.
  auto exe = [](const std::string& link) { std::error_code ec; return std::filesystem::read_symlink(link, ec); };
  auto self = exe("/proc/self/exe");
  for (int i = 0; i < 400 && exe("/proc/" + std::to_string(pid_) + "/exe") == self; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

FakeService::FakeService(std::filesystem::path dir, Answer answer) : dir_(std::move(dir)), answer_(std::move(answer)) {
  thread_ = std::thread([this] { loop(); });
}

FakeService::~FakeService() {
  stop_ = true;
  thread_.join();
  for (auto& t : answering_) t.join();
}

std::vector<common::json::Value> FakeService::bodies() {
  std::lock_guard l(mu_);
  return bodies_;
}

void FakeService::loop() {
  std::set<std::string> done;
  while (!stop_) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      std::string name = e.path().filename();
      if (!name.ends_with(".json") || done.count(name)) continue;
      done.insert(name);
      auto parsed = common::json::parse(read_file(e.path()));
      common::json::Value body = parsed ? *parsed : common::json::Value();
      {
        std::lock_guard l(mu_);
        bodies_.push_back(body);
      }
      std::string id = name.substr(0, name.size() - 5);
      answering_.emplace_back([this, id, body] { answer_(dir_ / (id + ".result"), body); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void append(const std::filesystem::path& p, std::string_view text) {
  FILE* f = std::fopen(p.c_str(), "ab");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::filesystem::path fakes_dir() {
  const char* d = std::getenv("VELLMAR_DESKTOP_FAKES");
  return std::filesystem::absolute(d ? std::filesystem::path(d) : std::filesystem::path("desktop/tests/fakes"));
}

}  // namespace testsupport

#include "support.h"
#include "testing/child/child.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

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

bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

Child::Child(const std::string& shell_command) : Child(std::vector<std::string>{"/bin/sh", "-c", shell_command}) {}

Child::Child(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    vellmar::testing::child::end_with_parent(parent);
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

bool blocks(const std::function<void()>& call, const std::vector<std::filesystem::path>& fifos,
            std::chrono::milliseconds limit) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    call();
    done = true;
  });
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool blocked = !done;
  while (!done) {
    for (const auto& f : fifos) {
      int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  t.join();
  return blocked;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm = read_file(t.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  return names;
}

bool thread_gone(const std::string& name) {
  auto there = [&] {
    auto names = thread_names();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (int i = 0; i < 6000 && there(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !there();
}

ChildOutput read_and_reap(int fd, pid_t child) {
  ChildOutput out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;)
    if (n > 0) out.text.append(chunk, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  ::close(fd);
  while (child > 0 && ::waitpid(child, &out.status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

void make_fifo(const std::filesystem::path& p) {
  if (::mkfifo(p.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed: " + p.native());
}

ForeignListener::ForeignListener(const std::filesystem::path& p) {
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Bound as the superuser, listening as uid 65534: the listener's credentials are the
    // ones a connection sees.
    ::close(ready[0]);
    ::close(release[1]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(p.c_str(), 0770) != 0) ::_exit(2);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || ::listen(fd, 4) != 0)
      ::_exit(3);
    // After the change of user, which clears a parent-death signal set before it.
    vellmar::testing::child::end_with_parent(parent);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  char c = 0;
  ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
}

ForeignListener::~ForeignListener() {
  if (release_ >= 0) ::close(release_);
  if (pid_ > 0) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

namespace {

bool give_up(std::initializer_list<unsigned> dropped) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  for (unsigned cap : dropped) {
    const unsigned bit = 1u << (cap % 32);
    caps[cap / 32].effective &= ~bit;
    caps[cap / 32].permitted &= ~bit;
    caps[cap / 32].inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &header, caps) == 0;
}

}  // namespace

bool give_up_folder_override() { return give_up({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}); }

bool give_up_owner_override() { return give_up({CAP_FOWNER}); }

std::filesystem::path fakes_dir() {
  const char* d = std::getenv("VELLMAR_DESKTOP_FAKES");
  return std::filesystem::absolute(d ? std::filesystem::path(d) : std::filesystem::path("desktop/tests/fakes"));
}

long held_kb() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
#endif
}

}  // namespace testsupport

#include "testing/netns/netns.h"

#include "testing/child/child.h"
#include "testing/setup/setup.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vellmar::testing::netns {
namespace {

std::atomic<int> g_labs{0};

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::string base36(unsigned long v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return s;
}

// Where this process's labs live. Before main (so before gtest or anything else starts a
// thread: unshare(CLONE_NEWNS) refuses a process that has several) the process leaves the
// network and mount namespaces it was started in for private ones. Every lab, its "host"
// side included, is built in there: the machine's own addresses, routes and interfaces never
// change, and the private network dies with the last process in it, so a test killed
// half-way leaves nothing behind. The namespaces it started in stay open for
// machine_network().
struct PrivateLab {
  bool entered = false;
  std::string why;  // when not entered
  int machine_net = -1;
  int machine_mnt = -1;
  std::once_flag mounted;
  std::string mount_error;
};

PrivateLab& private_lab() {
  static PrivateLab lab;
  return lab;
}

void set_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
    req.ifr_flags = short(req.ifr_flags | IFF_UP);
    ioctl(fd, SIOCSIFFLAGS, &req);
  }
  close(fd);
}

__attribute__((constructor)) void enter_private_lab() {
  PrivateLab& lab = private_lab();
  lab.machine_net = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  lab.machine_mnt = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (lab.machine_net < 0 || lab.machine_mnt < 0) {
    lab.why = std::string("cannot open this process's namespaces: ") + std::strerror(errno);
    return;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    const int err = errno;
    lab.why = std::string("no private network and mount namespace: ") + std::strerror(err) +
              (err == EPERM ? " (needs root)" : "");
    return;
  }
  // Nothing mounted in here may reach the machine's mount table, nor the other way round.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    lab.why = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return;
  }
  set_loopback_up();
  lab.entered = true;
}

// "ip netns" keeps its namespaces as bind mounts under /run/netns and the files "ip netns exec"
// shows as /etc/<file> under /etc/netns/<name>: fresh tmpfs over both, in the private mount
// namespace only, so nothing a lab names is seen outside it or outlives it. Done by the first
// lab (a process that never builds one leaves both alone).
void mount_private_dirs() {
  PrivateLab& lab = private_lab();
  std::call_once(lab.mounted, [&lab] {
    for (const char* dir : {"/run/netns", "/etc/netns"}) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
        lab.mount_error = std::string("cannot mount a private ") + dir + ": " + std::strerror(errno);
        return;
      }
    }
  });
  if (!lab.mount_error.empty()) throw std::runtime_error(lab.mount_error);
}

// Reads the child's output to its end, closes the pipe and reaps the child; its wait status.
int drain_and_reap(int fd, pid_t pid, std::string& out) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, std::size_t(n));
  }
  close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

int run(const std::vector<std::string>& argv, std::string* output) {
  int fds[2] = {-1, -1};
  if (output != nullptr && pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = -1;
  try {
    pid = child::spawn(argv, {.out = fds[1], .err = fds[1]});
  } catch (const std::exception&) {
    if (output != nullptr) {
      close(fds[0]);
      close(fds[1]);
    }
    return 127;
  }
  int status = 0;
  if (output != nullptr) {
    close(fds[1]);
    status = drain_and_reap(fds[0], pid, *output);
  } else {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void must(const std::vector<std::string>& argv) {
  std::string out;
  const int rc = run(argv, &out);
  if (rc != 0) throw std::runtime_error(joined(argv) + " failed (" + std::to_string(rc) + "): " + out);
}

Process Process::spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  const char* out = log_path.empty() ? "/dev/null" : log_path.c_str();
  const int log = open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) throw std::runtime_error("cannot open " + std::string(out) + ": " + std::strerror(errno));
  Process p;
  try {
    // Own process group, so stop() reaches anything the command starts; ends with the test.
    p.pid_ = child::spawn(argv, {.out = log, .err = log, .own_group = true});
  } catch (...) {
    close(log);
    throw;
  }
  close(log);
  return p;
}

Process::Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Process::~Process() { stop(); }

bool Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  kill(-pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (true) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= until) {
      kill(-pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return status;
}

std::vector<std::string> Namespace::wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int Namespace::run(const std::vector<std::string>& argv, std::string* output) const {
  return netns::run(wrap(argv), output);
}

void Namespace::must(const std::vector<std::string>& argv) const { netns::must(wrap(argv)); }

Process Namespace::spawn(const std::vector<std::string>& argv, const std::string& log_path) const {
  return Process::spawn(wrap(argv), log_path);
}

int Namespace::socket(int domain, int type, int protocol) const {
  int fd = -1;
  int err = 0;
  // setns changes only the calling thread's namespace; a short-lived thread keeps ours.
  std::thread t([&] {
    const int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      err = errno;
    } else {
      fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
      if (fd < 0) err = errno;
    }
    if (ns >= 0) close(ns);
  });
  t.join();
  if (fd < 0) throw std::runtime_error("socket in " + name_ + " failed: " + std::strerror(err));
  return fd;
}

std::string Namespace::call(const std::function<std::string()>& fn) const {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    child::end_with_parent(parent);
    close(fds[0]);
    const int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) {
      _exit(2);
    }
    const std::string hosts = "/etc/netns/" + name_ + "/hosts";
    if (access(hosts.c_str(), R_OK) == 0 && mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      _exit(3);
    }
    std::string result;
    try {
      result = fn();
    } catch (...) {
      _exit(4);
    }
    std::size_t done = 0;
    while (done < result.size()) {
      const ssize_t n = write(fds[1], result.data() + done, result.size() - done);
      if (n <= 0) _exit(5);
      done += std::size_t(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  const int status = drain_and_reap(fds[0], pid, out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("call in " + name_ + " failed with status " + std::to_string(status));
  }
  return out;
}

void Namespace::set_hosts(const std::string& content) const {
  const std::string dir = "/etc/netns/" + name_;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/hosts", std::ios::trunc) << content;
}

void Namespace::enable_forwarding() const { must({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}); }

void Namespace::masquerade(const std::string& interface) const {
  must({"nft", "add table ip vellmar_nat"});
  must({"nft", "add chain ip vellmar_nat post { type nat hook postrouting priority 100 ; }"});
  must({"nft", "add rule ip vellmar_nat post oifname \"" + interface + "\" masquerade"});
}

void Namespace::default_route(const std::string& via) const {
  must({"ip", "route", "add", "default", "via", via});
}

Lab::Lab() : token_(base36(unsigned(getpid())) + "x" + base36(unsigned(g_labs.fetch_add(1)))) {
  // Never in the namespaces the process started in: that would be the machine's own network.
  if (!private_lab().entered) throw std::runtime_error("no private lab: " + private_lab().why);
  for (const auto& tool : {setup::kIp, setup::kNft})
    if (auto missing = setup::missing(tool); !missing.empty()) throw std::runtime_error(missing);
  mount_private_dirs();
}

Lab::~Lab() { teardown(); }

Namespace& Lab::add(const std::string& tag) {
  const std::string name = "vellmar-" + std::to_string(getpid()) + "-" + token_ + "-" +
                           std::to_string(spaces_.size()) + "-" + tag;
  must({"ip", "netns", "add", name});
  spaces_.push_back(std::unique_ptr<Namespace>(new Namespace(name)));
  spaces_.back()->must({"ip", "link", "set", "lo", "up"});
  return *spaces_.back();
}

std::string Lab::next_interface() { return "vx" + token_ + "i" + std::to_string(interfaces_++); }

Link Lab::link_host(const Namespace& ns, const std::string& host_cidr, const std::string& ns_cidr) {
  Link l{{next_interface(), host_cidr}, {next_interface(), ns_cidr}};
  must({"ip", "link", "add", l.a.interface, "type", "veth", "peer", "name", l.b.interface, "netns", ns.name()});
  host_interfaces_.push_back(l.a.interface);
  must({"ip", "addr", "add", host_cidr, "dev", l.a.interface});
  must({"ip", "link", "set", l.a.interface, "up"});
  ns.must({"ip", "addr", "add", ns_cidr, "dev", l.b.interface});
  ns.must({"ip", "link", "set", l.b.interface, "up"});
  return l;
}

Link Lab::link(const Namespace& a, const std::string& a_cidr, const Namespace& b, const std::string& b_cidr) {
  Link l{{next_interface(), a_cidr}, {next_interface(), b_cidr}};
  a.must({"ip", "link", "add", l.a.interface, "type", "veth", "peer", "name", l.b.interface, "netns", b.name()});
  a.must({"ip", "addr", "add", a_cidr, "dev", l.a.interface});
  a.must({"ip", "link", "set", l.a.interface, "up"});
  b.must({"ip", "addr", "add", b_cidr, "dev", l.b.interface});
  b.must({"ip", "link", "set", l.b.interface, "up"});
  return l;
}

void Lab::teardown() {
  for (const auto& i : host_interfaces_) run({"ip", "link", "del", i});
  host_interfaces_.clear();
  for (const auto& ns : spaces_) {
    run({"ip", "netns", "del", ns->name()});
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + ns->name(), ec);
  }
  spaces_.clear();
}

bool Lab::available(std::string* why) {
  auto fail = [&](const char* reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  if (geteuid() != 0) return fail("network namespaces need root");
  if (!private_lab().entered) {
    if (why != nullptr) *why = private_lab().why;
    return false;
  }
  // A missing tool is the set-up's fault, not the machine's: the Lab says so when made.
  if (!setup::missing(setup::kIp).empty()) return true;
  if (run({"ip", "netns", "list"}) != 0) return fail("ip netns is not usable");
  return true;
}

std::vector<std::string> machine_network() {
  const PrivateLab& lab = private_lab();
  if (lab.machine_net < 0 || lab.machine_mnt < 0) throw std::runtime_error("the starting namespaces are not open");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  static const char* const kList =
      "ip -o link show; echo @addr; ip -o addr show; echo @route; ip route show table all; "
      "ip -6 route show table all; echo @netns; ip netns list";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only calls that are safe between fork and exec in a process with threads.
    child::end_with_parent(parent);
    if (setns(lab.machine_mnt, CLONE_NEWNS) != 0 || setns(lab.machine_net, CLONE_NEWNET) != 0 || chdir("/") != 0) {
      _exit(2);
    }
    dup2(fds[1], 1);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 2);
    }
    execl("/bin/sh", "sh", "-c", kList, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  const int status = drain_and_reap(fds[0], pid, out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("listing the starting namespace's network failed: " + out);
  }
  // One line per fact, without what changes by itself (counters, lifetimes, link state).
  std::set<std::string> facts;
  std::istringstream lines(out);
  std::string section = "link";
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (line[0] == '@') {
      section = line.substr(1);
    } else if (section == "link" && f.size() >= 2) {  // "4: eth0@if5: <UP,...> mtu ..."
      facts.insert("interface " + f[1].substr(0, f[1].find_first_of("@:")));
    } else if (section == "addr" && f.size() >= 4) {  // "4: eth0    inet 192.0.2.2/24 brd ..."
      facts.insert("address " + f[1] + " " + f[2] + " " + f[3]);
    } else if (section == "route") {
      std::string route;
      for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == "expires") {
          ++i;
        } else {
          route += (route.empty() ? "" : " ") + f[i];
        }
      }
      facts.insert("route " + route);
    } else if (section == "netns") {
      facts.insert("namespace " + f[0]);
    }
  }
  return {facts.begin(), facts.end()};
}

}  // namespace vellmar::testing::netns

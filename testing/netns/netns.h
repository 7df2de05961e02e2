#pragma once
// Throw-away network namespaces for tests: uniquely named namespaces joined by veth pairs
// (to the lab's host side or to each other), addresses from the test ranges 198.51.100.0/24
// and 203.0.113.0/24, optional nftables masquerade, commands and sockets inside them.
//
// A process linking this library leaves, before main, the network and mount namespaces it
// was started in for private ones of its own (as root; elsewhere Lab::available() says why
// not). That private network is the labs' "host" side: link_host's host end, the room or
// streamer a test runs itself, and every namespace a lab adds live inside it, so the
// machine's own addresses, routes and interfaces never change, and everything dies with the
// test's processes, also when a test is killed half-way. Tests therefore need no ctest
// RESOURCE_LOCK for the subnets and run side by side.
//
// Everything a Lab creates is removed when it is destroyed (also when a test fails, since
// gtest destroys fixtures), so the next Lab of the same test starts clean.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellmar::testing::netns {

// Runs argv (no shell) and returns its exit status; stdout/stderr go to `output` when given.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);
// Like run, but throws std::runtime_error with the output when the status is not 0.
void must(const std::vector<std::string>& argv);

// A child process, terminated (SIGTERM, then SIGKILL after a grace period) when destroyed.
class Process {
 public:
  Process() = default;
  // Starts argv; stdout and stderr go to `log_path` (appended) or /dev/null when empty.
  static Process spawn(const std::vector<std::string>& argv, const std::string& log_path = {});
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // Terminates and reaps; returns the wait status (or -1 when nothing was running).
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  pid_t pid_ = -1;
};

class Lab;

class Namespace {
 public:
  const std::string& name() const { return name_; }
  // argv prefixed with "ip netns exec <name>".
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
  int run(const std::vector<std::string>& argv, std::string* output = nullptr) const;
  void must(const std::vector<std::string>& argv) const;
  Process spawn(const std::vector<std::string>& argv, const std::string& log_path = {}) const;
  // A socket created inside the namespace (sockets keep their namespace for life).
  int socket(int domain, int type, int protocol = 0) const;
  // Runs fn in a forked child that has entered the namespace with its own /etc/hosts (see
  // set_hosts) bound over the system's, as "ip netns exec" does; returns what fn returned.
  std::string call(const std::function<std::string()>& fn) const;
  // Writes /etc/netns/<name>/hosts, which commands and call() inside see as /etc/hosts.
  void set_hosts(const std::string& content) const;
  // Turns on IPv4 forwarding inside this namespace only.
  void enable_forwarding() const;
  // Source-NATs everything leaving through `interface` (nftables, inside this namespace).
  void masquerade(const std::string& interface) const;
  void default_route(const std::string& via) const;

 private:
  friend class Lab;
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// One end of a veth link: its interface name and address ("198.51.100.2/24").
struct LinkEnd {
  std::string interface;
  std::string cidr;
  // The address without prefix length.
  std::string address() const { return cidr.substr(0, cidr.find('/')); }
};
struct Link {
  LinkEnd a;
  LinkEnd b;
};

class Lab {
 public:
  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Creates a namespace "vellmar-<pid>-<n>-<tag>" with its loopback up.
  Namespace& add(const std::string& tag);
  // A veth pair with end a in the lab's host side (this process's private network) and end b
  // in `ns`.
  Link link_host(const Namespace& ns, const std::string& host_cidr, const std::string& ns_cidr);
  // A veth pair between two namespaces.
  Link link(const Namespace& a, const std::string& a_cidr, const Namespace& b, const std::string& b_cidr);
  // Removes everything now (the destructor calls it too).
  void teardown();

  // True when the machine lets this process build labs: it has its private network and may
  // create namespaces in it (root); false with the reason otherwise, where a test skips. A Lab
  // constructed otherwise throws: it never builds in the machine's own network. The tools
  // scripts/setup installs (ip, nft) are not asked about here: a Lab constructed without them
  // throws naming the missing one and the set-up step, so the test fails rather than skips.
  static bool available(std::string* why = nullptr);

 private:
  std::string next_interface();
  std::string token_;
  int interfaces_ = 0;
  std::vector<std::unique_ptr<Namespace>> spaces_;
  std::vector<std::string> host_interfaces_;
};

// The network of the namespaces this process was started in (the machine's own, under
// ctest), one sorted line per interface ("interface eth0"), address ("address eth0 inet
// 192.0.2.2/24"), route ("route ...") and named namespace ("namespace vellmar-..."):
// read-only, for checks that a lab leaves it alone.
std::vector<std::string> machine_network();

}  // namespace vellmar::testing::netns

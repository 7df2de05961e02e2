#include "testing/netns/netns.h"

#include "testing/child/child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vellmar::testing::netns {
namespace {

sockaddr_in v4(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A datagram sent from this process's own network side reaches a socket bound in `ns`.
void expect_datagram_from_host(const Namespace& ns, const std::string& ip, uint16_t port) {
  const int inside = ns.socket(AF_INET, SOCK_DGRAM);
  sockaddr_in at = v4(ip, port);
  ASSERT_EQ(bind(inside, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const int host = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(sendto(host, "y", 1, 0, reinterpret_cast<sockaddr*>(&at), sizeof at), 1);
  pollfd p{inside, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2000), 1);
  close(inside);
  close(host);
}

// What changed between two machine_network() listings, as "+line"/"-line". Other test runs on
// the machine may come and go meanwhile (older builds of this harness did build in the
// machine's network): a line naming only harness-made interfaces or namespaces that are not
// in `ours` is theirs, not this lab's. A line naming no such thing always counts.
std::string changes(const std::vector<std::string>& before, const std::vector<std::string>& after,
                    const std::vector<std::string>& ours) {
  auto made = [](const std::string& w) {
    auto rest_is = [&w](std::size_t from, const char* set) {
      return w.size() > from && w.find_first_not_of(set, from) == std::string::npos;
    };
    return (w.rfind("vx", 0) == 0 && rest_is(2, "0123456789abcdefghijklmnopqrstuvwxyz")) ||
           (w.rfind("vrun", 0) == 0 && rest_is(4, "0123456789")) || w.rfind("vellmar-", 0) == 0;
  };
  auto foreign = [&](const std::string& line) {
    bool named = false;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      if (!made(w)) continue;
      named = true;
      if (std::find(ours.begin(), ours.end(), w) != ours.end()) return false;
    }
    return named;
  };
  std::string out;
  for (const auto& l : after) {
    if (!std::binary_search(before.begin(), before.end(), l) && !foreign(l)) out += "+" + l + "\n";
  }
  for (const auto& l : before) {
    if (!std::binary_search(after.begin(), after.end(), l) && !foreign(l)) out += "-" + l + "\n";
  }
  return out;
}

// The kind of lab the session tests build: a host link with addresses from both test ranges,
// a namespace behind it, a route on the host side towards it and a hosts file.
struct TypicalLab {
  Lab lab;
  Namespace& relay = lab.add("relay");
  Namespace& viewer = lab.add("viewer");
  Link host = lab.link_host(relay, "198.51.100.1/24", "198.51.100.2/24");
  Link far = lab.link(relay, "203.0.113.1/24", viewer, "203.0.113.2/24");

  TypicalLab() {
    relay.enable_forwarding();
    viewer.default_route(far.a.address());
    must({"ip", "route", "replace", "203.0.113.0/24", "via", host.b.address()});
    viewer.set_hosts("203.0.113.2 viewer.test\n");
  }
  std::vector<std::string> names() const {
    return {host.a.interface, host.b.interface, far.a.interface, far.b.interface, relay.name(), viewer.name()};
  }
};

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Lab::available(&why)) GTEST_SKIP() << why;
  }
};

// A datagram from a client namespace crosses a masquerading router namespace and reaches
// a server namespace from the router's outside address; the lab leaves nothing behind.
TEST_F(LabTest, MasqueradedDatagramAndCleanTeardown) {
  std::string client_name;
  {
    Lab lab;
    Namespace& client = lab.add("client");
    Namespace& router = lab.add("router");
    Namespace& server = lab.add("server");
    client_name = client.name();
    const Link inside = lab.link(client, "198.51.100.2/24", router, "198.51.100.1/24");
    const Link outside = lab.link(router, "203.0.113.1/24", server, "203.0.113.2/24");
    router.enable_forwarding();
    router.masquerade(outside.a.interface);
    client.default_route(inside.b.address());

    const int srv = server.socket(AF_INET, SOCK_DGRAM);
    sockaddr_in bind_to = v4("203.0.113.2", 3478);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to), 0);
    const int cli = client.socket(AF_INET, SOCK_DGRAM);
    sockaddr_in to = v4("203.0.113.2", 3478);
    ASSERT_EQ(sendto(cli, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    pollfd p{srv, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char buf[8];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(recvfrom(srv, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), "203.0.113.1");
    close(srv);
    close(cli);

    client.set_hosts("198.51.100.77 printer.local\n");
    EXPECT_NE(client.call([] {
      std::string out;
      if (FILE* f = fopen("/etc/hosts", "r")) {
        char line[256];
        while (fgets(line, sizeof line, f)) out += line;
        fclose(f);
      }
      return out;
    }).find("printer.local"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + client_name));
  EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + client_name));
}

TEST_F(LabTest, HostLinkAndSpawnedProcessStops) {
  Lab lab;
  Namespace& ns = lab.add("peer");
  lab.link_host(ns, "198.51.100.1/24", "198.51.100.2/24");
  expect_datagram_from_host(ns, "198.51.100.2", 4000);
  Process sleeper = ns.spawn({"sleep", "30"});
  EXPECT_TRUE(sleeper.running());
  sleeper.stop(std::chrono::milliseconds(500));
  EXPECT_FALSE(sleeper.running());
}

// The machine's namespace gains no interface, address, route or named namespace while a lab
// runs, and has none left after it; the lab's host side has them, in the private network.
TEST_F(LabTest, MachineNetworkUntouched) {
  const auto before = machine_network();
  ASSERT_NE(std::find(before.begin(), before.end(), "interface lo"), before.end());
  std::vector<std::string> ours;
  {
    TypicalLab lab;
    ours = lab.names();
    std::string own;
    ASSERT_EQ(run({"ip", "-o", "addr", "show"}, &own), 0);
    EXPECT_NE(own.find("198.51.100.1/24"), std::string::npos) << own;
    std::string routes;
    ASSERT_EQ(run({"ip", "route", "show"}, &routes), 0);
    EXPECT_NE(routes.find("203.0.113.0/24 via 198.51.100.2"), std::string::npos) << routes;
    expect_datagram_from_host(lab.viewer, "203.0.113.2", 4001);
    EXPECT_EQ(changes(before, machine_network(), ours), "");
  }
  EXPECT_EQ(changes(before, machine_network(), ours), "");
}

// Run by KilledHalfWayLeavesNothing as a process of its own: builds a lab, writes its names to
// the file VELLMAR_NETNS_HOLD names, and waits to be killed.
TEST_F(LabTest, HoldsALabUntilKilled) {
  const char* hold = std::getenv("VELLMAR_NETNS_HOLD");
  if (hold == nullptr) GTEST_SKIP() << "run by KilledHalfWayLeavesNothing";
  TypicalLab lab;
  {
    std::ofstream out(std::string(hold) + ".part");
    for (const auto& n : lab.names()) out << n << "\n";
  }
  std::filesystem::rename(std::string(hold) + ".part", hold);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// A test killed half-way (SIGKILL: no destructor runs) leaves nothing in the machine's network.
TEST_F(LabTest, KilledHalfWayLeavesNothing) {
  const auto before = machine_network();
  const auto dir = std::filesystem::temp_directory_path() / ("vellmar-netns-hold-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string hold = (dir / "names").string();
  Process child = Process::spawn({"/usr/bin/env", "VELLMAR_NETNS_HOLD=" + hold,
                                  std::filesystem::read_symlink("/proc/self/exe").string(),
                                  "--gtest_filter=LabTest.HoldsALabUntilKilled"});
  for (int i = 0; i < 1000 && !std::filesystem::exists(hold); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(hold)) << "the lab did not come up";
  std::vector<std::string> ours;
  std::ifstream in(hold);
  for (std::string line; std::getline(in, line);) ours.push_back(line);
  ASSERT_EQ(ours.size(), 6u);
  EXPECT_EQ(changes(before, machine_network(), ours), "");
  kill(-child.pid(), SIGKILL);
  child.stop();
  EXPECT_EQ(changes(before, machine_network(), ours), "");
  std::filesystem::remove_all(dir);
}

// Whether `pid` is still a live process (a zombie has ended).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits up to `limit` for `path` to appear; whether it did.
bool appears(const std::string& path, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A Python peer of the session's kind that starts a child of its own (through the Children of
// testing/session), then writes "<own pid> <child's pid>" to argv[2] and waits.
const char* const kParentPeer = R"(
import os, sys, time
sys.path.insert(0, sys.argv[1])
from local_session import Children
kid = Children().start(["sleep", "600"])
with open(sys.argv[2] + ".part", "w") as f:
    f.write("%d %d\n" % (os.getpid(), kid.pid))
os.rename(sys.argv[2] + ".part", sys.argv[2])
time.sleep(600)
)";

// Run by KilledTestLeavesNoProcess as a test process of its own: starts a peer inside a lab's
// namespace (as the viewer's page server is started), a Python peer with a child of its own,
// writes all their pids to the file VELLMAR_NETNS_KIDS names, and waits to be killed.
TEST_F(LabTest, HoldsChildrenUntilKilled) {
  const char* hold = std::getenv("VELLMAR_NETNS_KIDS");
  if (hold == nullptr) GTEST_SKIP() << "run by KilledTestLeavesNoProcess";
  const char* source = std::getenv("VELLMAR_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  Lab lab;
  Namespace& ns = lab.add("server");
  Process server = ns.spawn({"/usr/bin/python3", "-c", "import time; time.sleep(600)"});
  const std::string peer_pids = std::string(hold) + ".peer";
  const pid_t peer = child::spawn(
      {"/usr/bin/python3", "-c", kParentPeer, std::string(source) + "/testing/session", peer_pids},
      {.err = STDERR_FILENO});
  ASSERT_TRUE(appears(peer_pids, std::chrono::seconds(60)));
  std::ifstream in(peer_pids);
  pid_t own = 0, kid = 0;
  ASSERT_TRUE(in >> own >> kid);
  ASSERT_EQ(own, peer);
  {
    std::ofstream out(std::string(hold) + ".part");
    out << server.pid() << "\n" << peer << "\n" << kid << "\n";
  }
  std::filesystem::rename(std::string(hold) + ".part", hold);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// A test killed at its limit (SIGKILL: no destructor runs) leaves no process running: not
// what it started in a namespace, not a Python peer, not what that peer started.
TEST_F(LabTest, KilledTestLeavesNoProcess) {
  const auto dir = std::filesystem::temp_directory_path() / ("vellmar-netns-kids-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string hold = (dir / "pids").string();
  Process test = Process::spawn({"/usr/bin/env", "VELLMAR_NETNS_KIDS=" + hold,
                                 std::filesystem::read_symlink("/proc/self/exe").string(),
                                 "--gtest_filter=LabTest.HoldsChildrenUntilKilled"},
                                (dir / "log").string());
  ASSERT_TRUE(appears(hold, std::chrono::seconds(60))) << "the children did not start";
  std::vector<pid_t> pids;
  std::ifstream in(hold);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 3u);
  for (const pid_t pid : pids) EXPECT_TRUE(alive(pid)) << pid;
  // The test process alone, as ctest's time-out does: not its process group (stop() would
  // signal the group).
  kill(test.pid(), SIGKILL);
  while (test.running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The kernel ends them in its own time; far inside the limit even on a busy machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto left = [&] {
    std::string out;
    for (const pid_t pid : pids) {
      if (alive(pid)) out += std::to_string(pid) + " ";
    }
    return out;
  };
  while (!left().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string survivors = left();
  EXPECT_EQ(survivors, "") << "still running after the test was killed";
  for (const pid_t pid : pids) {
    if (alive(pid)) kill(pid, SIGKILL);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vellmar::testing::netns

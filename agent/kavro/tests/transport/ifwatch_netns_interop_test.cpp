// The interface watcher on the real snapshot source, in network namespaces of the test's own.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "testing/netns/netns.h"
#include "transport/ifwatch.h"

namespace transport::ice_policy::ifwatch {
namespace {

using namespace std::chrono_literals;

// The real snapshot source, in a namespace of the test's own: adding an address to a veth
// there raises the flag at the next snapshot.
TEST(InterfaceWatcher, AddressChangeOnAVethInANamespace) {
  namespace netns = vellmar::testing::netns;
  std::string why;
  if (!netns::Lab::available(&why)) GTEST_SKIP() << why;
  netns::Lab lab;
  netns::Namespace& a = lab.add("ifw");
  netns::Namespace& b = lab.add("ifwpeer");
  // No IPv6 where the watcher looks: a veth's link-local address comes when the kernel sees
  // its carrier, which a busy machine puts off past the watcher's first snapshot.
  for (const char* key : {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"})
    a.must({"sysctl", "-q", "-w", key});
  const netns::Link link = lab.link(a, "203.0.113.1/24", b, "203.0.113.2/24");

  std::unique_ptr<InterfaceWatcher> watcher;
  std::thread starter([&] {
    // Threads inherit the namespace of the thread that creates them.
    const int fd = open(("/run/netns/" + a.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) {
      auto w = InterfaceWatcher::start_with([] { return walk(); }, 50ms);
      if (w) watcher = std::move(*w);
    }
    if (fd >= 0) close(fd);
  });
  starter.join();
  ASSERT_TRUE(watcher);
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(watcher->take_changed());

  a.must({"ip", "addr", "add", "203.0.113.9/24", "dev", link.a.interface});
  bool raised = false;
  for (int i = 0; i < 6000 && !raised; ++i) {  // a minute at most: only a failure waits it out
    std::this_thread::sleep_for(10ms);
    raised = watcher->take_changed();
  }
  EXPECT_TRUE(raised);
  watcher.reset();
}

}  // namespace
}  // namespace transport::ice_policy::ifwatch

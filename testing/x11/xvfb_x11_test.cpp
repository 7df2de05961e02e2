// The road to a test's X server from another network namespace. Every test process that
// links testing/netns runs in a network namespace of its own, so another test's server may
// take the same display number (no lock file with -displayfd, and the abstract names do not
// clash across namespaces); it then replaces /tmp/.X11-unix/X<n> and removes it when it ends.
// A client that comes through the server's own socket folder still reaches this server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "testing/child/child.h"
#include "testing/netns/netns.h"
// Last: the X headers' macros would break the ones above.
#include "testing/x11/xvfb.h"

namespace {

namespace x11 = vellmar::testing::x11;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool within_a_minute(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// What xdpyinfo says of the display, run in network and mount namespaces of its own where the
// server's socket folder lies over /tmp/.X11-unix.
std::string seen_from_another_namespace(const x11::Xvfb& x) {
  std::string out;
  vellmar::testing::netns::run({"unshare", "--net", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                "/bin/mount --bind \"$0\" /tmp/.X11-unix && exec xdpyinfo -display \"$1\"",
                                x.socket_dir().native(), x.display()},
                               &out);
  return out;
}

TEST(Xvfb, AnotherServerOnTheSameNumberLeavesTheSocketFolderToThisOne) {
  std::string why;
  if (!vellmar::testing::netns::Lab::available(&why)) GTEST_SKIP() << "no private namespaces here: " << why;
  x11::Xvfb x(640, 480);
  const std::string number = x.display().substr(1);
  const fs::path shared = "/tmp/.X11-unix/X" + number, own = x.socket_dir() / ("X" + number);
  ASSERT_NE(inode(own), 0u);
  EXPECT_EQ(inode(own), inode(shared));
  EXPECT_NE(seen_from_another_namespace(x).find("640x480 pixels"), std::string::npos);

  // Another test's server, in a network namespace of its own, on the same number: it takes the
  // shared file, then ends and removes it.
  const pid_t rival = vellmar::testing::child::spawn(
      {"unshare", "--net", "Xvfb", x.display(), "-screen", "0", "1000x700x24", "-nolisten", "tcp", "-displayfd", "1"});
  ASSERT_TRUE(within_a_minute([&] { return inode(shared) != 0 && inode(shared) != inode(own); }));
  EXPECT_NE(seen_from_another_namespace(x).find("640x480 pixels"), std::string::npos);
  ::kill(rival, SIGTERM);
  ::waitpid(rival, nullptr, 0);
  EXPECT_EQ(inode(shared), 0u) << "the other server left its file";

  EXPECT_NE(seen_from_another_namespace(x).find("640x480 pixels"), std::string::npos);
  // The test's own road, by the abstract name in its own network namespace, stays too.
  Display* d = x.connect();
  EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 640);
}

}  // namespace

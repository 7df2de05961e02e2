// "selfcheck --paste-once" against a real clipboard owner: xclip holds the X CLIPBOARD
// selection and leaves after serving one request, so its end shows the streamer read it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "main/run_process.h"
#include "testing/child/child.h"
#include "testing/setup/setup.h"
#include "testing/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;

// A child that ends with the test.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool ended_within(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST(SelfcheckX11, PasteOnceReadsTheClipboardOnce) {
  namespace setup = vellmar::testing::setup;
  if (auto missing = setup::missing(setup::kXclip); !missing.empty()) GTEST_FAIL() << missing;
  vellmar::testing::x11::Xvfb server;
  const std::string display = "DISPLAY=" + server.display();

  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  const std::vector<std::string> env = {display};
  Child xclip;
  xclip.pid = vellmar::testing::child::spawn(
      {"/usr/bin/xclip", "-selection", "clipboard", "-quiet", "-loops", "1", "-i"}, {.in = in[0], .env = &env});
  close(in[0]);
  ASSERT_EQ(write(in[1], "copied at the machine", 21), 21);
  close(in[1]);

  Display* d = server.connect();
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  for (auto waited = 0ms; XGetSelectionOwner(d, clipboard) == 0; waited += 20ms) {
    ASSERT_LT(waited, 10s) << "xclip never took the clipboard";
    std::this_thread::sleep_for(20ms);
  }

  auto r = proc::run({"selfcheck", "--paste-once"}, "", {display});
  EXPECT_EQ(r.code, 0) << r.err;
  // This system's clipboard has no access behaviour to report.
  EXPECT_EQ(r.out, "{\"pasteboardAccess\":null}\n");
  EXPECT_TRUE(xclip.ended_within(10s)) << "the clipboard was never read";
}

}  // namespace

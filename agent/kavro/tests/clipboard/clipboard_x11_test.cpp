// The pasteboard thread on a real X server (Xvfb) against xclip, an independent
// selection owner and reader: copies published once, our writes read back (large ones
// through INCR), and never an echo of our own writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "clipboard/listener.h"
#include "testing/child/child.h"
#include "testing/x11/xvfb.h"

namespace {

using clipboard::formats::ClipFormat;
using clipboard::formats::Payload;
namespace x11 = vellmar::testing::x11;
using Bytes = std::vector<uint8_t>;

// Runs a command with stdin from /dev/null; its stdout (until it exits, at most 30 s).
Bytes run(std::vector<std::string> args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = vellmar::testing::child::spawn(args, {.out = out[1]});
  close(out[1]);
  Bytes got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[65536];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return got;
}

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& v : b) v = uint8_t(g());
  return b;
}

class ClipboardX11 : public ::testing::Test {
 protected:
  ClipboardX11() : server(64, 64) {
    server.export_display();
    char tmpl[] = "/tmp/vellmar-clip-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~ClipboardX11() override { std::filesystem::remove_all(dir); }

  // xclip takes the clipboard with this content and serves it from the background.
  void copy(const Bytes& content, const std::string& target) {
    const std::string file = dir + "/in";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
    // xclip stays behind to serve the selection: wait for the command, not its output.
    run({"sh", "-c", "xclip -selection clipboard -t \"$0\" -i \"$1\" >/dev/null 2>&1", target, file});
  }
  Bytes paste(const std::string& target) { return run({"xclip", "-selection", "clipboard", "-t", target, "-o"}); }

  // Waits for the pasteboard thread's next ticks.
  static void ticks(int n = 3) { std::this_thread::sleep_for(std::chrono::milliseconds(260 * n)); }

  // Waits until the selection offers `target` (our write has taken), at most 5 s.
  void offered(const std::string& target) {
    for (int i = 0; i < 50; ++i) {
      const Bytes t = paste("TARGETS");
      if (std::string(t.begin(), t.end()).find(target) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::optional<Payload> wait_update(clipboard::listener::Listener& l) {
    for (int i = 0; i < 150; ++i) {
      if (auto p = l.take_update()) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  x11::Xvfb server;
  std::string dir;
};

TEST_F(ClipboardX11, OthersCopiesArePublishedOnce) {
  auto l = clipboard::listener::start();
  ASSERT_TRUE(l) << l.error();
  EXPECT_TRUE(l->reads());
  ticks(1);

  const std::string text = "copied by xclip \xc3\xa9";
  copy(Bytes(text.begin(), text.end()), "UTF8_STRING");
  auto got = wait_update(*l);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Payload::text(text));
  ticks();
  EXPECT_FALSE(l->take_update());

  // Large enough for xclip to hand it over in INCR steps.
  const Bytes png = random_bytes(1024 * 1024, 1);
  copy(png, "image/png");
  got = wait_update(*l);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fmt, ClipFormat::Png);
  EXPECT_TRUE(got->bytes == png);

  // Files are not synced.
  const std::string uri = "file:///etc/hostname\n";
  copy(Bytes(uri.begin(), uri.end()), "text/uri-list");
  ticks();
  EXPECT_FALSE(l->take_update());
}

TEST_F(ClipboardX11, OurWritesReadBackWithoutEcho) {
  auto l = clipboard::listener::start();
  ASSERT_TRUE(l) << l.error();
  ticks(1);

  l->write(Payload::text("from the viewer \xc3\xa9"));
  offered("UTF8_STRING");
  for (const char* target : {"UTF8_STRING", "TEXT", "text/plain"}) {
    const Bytes b = paste(target);
    EXPECT_EQ(std::string(b.begin(), b.end()), "from the viewer \xc3\xa9") << target;
  }
  const Bytes latin1 = paste("STRING");
  EXPECT_EQ(std::string(latin1.begin(), latin1.end()), "from the viewer \xe9");
  const Bytes targets = paste("TARGETS");
  EXPECT_NE(std::string(targets.begin(), targets.end()).find("UTF8_STRING"), std::string::npos);

  const Bytes png = random_bytes(15 * 1024 * 1024, 2);
  l->write(Payload{png, ClipFormat::Png});
  offered("image/png");
  const Bytes back = paste("image/png");
  EXPECT_EQ(back.size(), png.size());
  EXPECT_TRUE(back == png);
  ticks();
  EXPECT_FALSE(l->take_update());

  // Someone else copies again: that is published.
  copy({'n', 'e', 'w'}, "UTF8_STRING");
  auto got = wait_update(*l);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Payload::text("new"));
}

}  // namespace

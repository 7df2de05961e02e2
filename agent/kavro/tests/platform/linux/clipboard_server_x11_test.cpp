// The process-wide selection server at process exit, when its X server goes away while
// its thread waits for a reply. The thread's connection runs through a relay in this
// test that holds back the server's answers and cuts the connection once the exiting
// process waits for the thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/x11_clipboard.h"
#include "testing/child/child.h"
#include "testing/x11/xvfb.h"

namespace {

namespace x11 = vellmar::testing::x11;

// An atom the server interns while it connects: once its name is on the wire, the
// thread waits for the reply.
constexpr std::string_view kConnectAtom = "VELLMAR_CLIP";

sockaddr_un abstract_x_socket(int display, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
  std::memcpy(a.sun_path + 1, path.data(), path.size());
  len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return a;
}

// A listening socket where clients look for display :n (the abstract name, tried first);
// the display number, or -1.
int listen_as_display(int& fd) {
  std::mt19937 pick(std::random_device{}() ^ unsigned(getpid()));
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int n = 1000 + int(pick() % 29000);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    const sockaddr_un a = abstract_x_socket(n, len);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0 && listen(fd, 8) == 0) return n;
    close(fd);
  }
  fd = -1;
  return -1;
}

int connect_display(int display) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  sockaddr_un a = abstract_x_socket(display, len);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0) return fd;
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
  std::memcpy(a.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// Returns once the process's main thread sleeps in a futex wait: after it said it is
// exiting, that is the join of the server's thread. Gives up after 10 s (the cut then
// comes a little early, which only makes a hang less certain).
void wait_for_join(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string futex = std::to_string(SYS_futex) + " ";
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    if (!std::getline(f, line)) return;
    if (line.rfind(futex, 0) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One client's connection through the relay.
struct Link {
  int client = -1;
  int upstream = -1;
  std::string seen;  // the tail of what the client sent
  bool held = false;  // the server's answers are held back
};

// The child: starts the selection server on the relayed display, waits for the go, says
// it is exiting and exits as a program does, running the static destructors.
[[noreturn]] void child(const std::string& display, int go, int exiting) {
  setenv("DISPLAY", display.c_str(), 1);
  { auto server = platform::x11::clipboard_server(); }
  char c = 0;
  if (read(go, &c, 1) != 1) _exit(3);
  if (write(exiting, &c, 1) != 1) _exit(4);
  std::exit(0);
}

TEST(ClipboardServerX11, ProcessExitsWhenTheServerIsLostDuringAReply) {
  x11::Xvfb server(64, 64);
  const int real = std::stoi(server.display().substr(1));

  int listener = -1;
  const int relayed = listen_as_display(listener);
  ASSERT_GE(relayed, 0) << "no display number free for the relay";
  int go[2], exiting[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(exiting, O_CLOEXEC), 0);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vellmar::testing::child::end_with_parent(parent);
    close(listener);
    child(":" + std::to_string(relayed), go[0], exiting[1]);
  }
  close(go[0]);
  close(exiting[1]);

  std::vector<Link> links;
  bool sent_go = false, cut = false, ended = false;
  int status = 0;
  // Generous: only a hang comes near it.
  const auto watchdog = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < watchdog) {
    std::vector<pollfd> fds;
    if (listener >= 0) fds.push_back({listener, POLLIN, 0});
    fds.push_back({exiting[0], POLLIN, 0});
    for (const auto& l : links) {
      if (l.client >= 0) fds.push_back({l.client, POLLIN, 0});
      if (l.upstream >= 0 && !l.held) fds.push_back({l.upstream, POLLIN, 0});
    }
    poll(fds.data(), fds.size(), 50);
    for (const auto& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (p.fd == listener) {
        const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        const int u = connect_display(real);
        if (u < 0) {
          close(c);
          continue;
        }
        links.push_back(Link{c, u, {}, false});
        continue;
      }
      if (p.fd == exiting[0]) {
        // The child is in exit(): the held connection goes away under the waiting thread.
        char c = 0;
        if (read(exiting[0], &c, 1) == 1) {
          wait_for_join(pid);
          for (auto& l : links)
            if (l.held) {
              close(l.client);
              close(l.upstream);
              l.client = l.upstream = -1;
              cut = true;
            }
        }
        if (listener >= 0) close(listener);
        listener = -1;
        continue;
      }
      for (auto& l : links) {
        const bool from_client = p.fd == l.client;
        if (!from_client && p.fd != l.upstream) continue;
        char buf[65536];
        const ssize_t n = read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          close(l.client);
          close(l.upstream);
          l.client = l.upstream = -1;
          break;
        }
        const int to = from_client ? l.upstream : l.client;
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = send(to, buf + off, size_t(n - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
        if (from_client) {
          l.seen.append(buf, size_t(n));
          if (l.seen.find(kConnectAtom) != std::string::npos) l.held = true;
          if (l.seen.size() > kConnectAtom.size()) l.seen.erase(0, l.seen.size() - kConnectAtom.size());
        }
        break;
      }
    }
    if (!sent_go) {
      for (const auto& l : links)
        if (l.held) {
          ASSERT_EQ(write(go[1], "g", 1), 1);
          sent_go = true;
        }
    }
    if (waitpid(pid, &status, WNOHANG) == pid) ended = true;
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  for (auto& l : links) {
    if (l.client >= 0) close(l.client);
    if (l.upstream >= 0) close(l.upstream);
  }
  if (listener >= 0) close(listener);
  close(go[1]);
  close(exiting[0]);

  EXPECT_TRUE(sent_go) << "the server's thread never waited on the relayed connection";
  EXPECT_TRUE(cut);
  ASSERT_TRUE(ended) << "the process hung in exit after its X server went away";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace

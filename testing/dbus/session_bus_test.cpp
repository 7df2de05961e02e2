// The tests' private session bus keeps a client that is slow to authenticate, as the bus of
// a desktop session does: on a loaded machine a program may stall for half a minute between
// connecting and authenticating, and a bus that closes it then leaves the program without
// a session bus for the rest of its run.
#include "testing/dbus/session_bus.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// The socket path of a "unix:path=...,guid=..." address; empty for any other kind.
std::string socket_path(const std::string& address) {
  const std::string prefix = "unix:path=";
  if (address.rfind(prefix, 0) != 0) return "";
  const auto end = address.find(',');
  return address.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}

TEST(SessionBus, AClientThatAuthenticatesLateKeepsItsConnection) {
  vellmar::testing::dbus::SessionBus bus;
  const std::string path = socket_path(bus.address());
  ASSERT_FALSE(path.empty()) << bus.address();
  ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, path.size());
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);

  // Longer than the daemon's own default for a connection to authenticate (30 s).
  std::this_thread::sleep_for(std::chrono::seconds(32));

  std::string hex;  // EXTERNAL names the user as the hex of its decimal uid
  for (char c : std::to_string(getuid())) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    hex += two;
  }
  const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
  ASSERT_EQ(send(fd, auth.data(), auth.size(), MSG_NOSIGNAL), static_cast<ssize_t>(auth.size()))
      << "the bus closed the connection";
  std::string answer;
  char buf[128];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answer.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_EQ(answer.rfind("OK ", 0), 0u) << "answer: " << answer;
}

}  // namespace

#include "testing/netns/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace vellmar::testing::netns {
namespace {

sockaddr_in v4(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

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
  const int inside = ns.socket(AF_INET, SOCK_DGRAM);
  sockaddr_in at = v4("198.51.100.2", 4000);
  ASSERT_EQ(bind(inside, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const int host = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(sendto(host, "y", 1, 0, reinterpret_cast<sockaddr*>(&at), sizeof at), 1);
  pollfd p{inside, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2000), 1);
  close(inside);
  close(host);
  Process sleeper = ns.spawn({"sleep", "30"});
  EXPECT_TRUE(sleeper.running());
  sleeper.stop(std::chrono::milliseconds(500));
  EXPECT_FALSE(sleeper.running());
}

}  // namespace
}  // namespace vellmar::testing::netns

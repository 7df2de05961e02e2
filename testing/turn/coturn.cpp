#include "testing/turn/coturn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vellmar::testing::turn {
namespace {

// One bare Binding request; true when anything STUN-shaped comes back.
bool answers_binding(int fd, const sockaddr_in& to) {
  unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 'v', 'e', 'l', 'l', 'm', 'a', 'r', 'p', 'r', 'o', 'b', 'e'};
  if (sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != sizeof req) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 100) != 1) return false;
  unsigned char buf[512];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n >= 20 && buf[0] == 0x01 && buf[1] == 0x01;
}

// A UDP port free on `ip` now (in `fd`'s namespace), for a listener started right after.
int free_port(int fd, const std::string& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("no free udp port on " + ip);
  return ntohs(a.sin_port);
}

}  // namespace

Coturn::Coturn(const CoturnConfig& config, const netns::Namespace* ns, std::chrono::milliseconds ready_within) {
  char tmpl[] = "/tmp/vellmar-coturn-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  auto udp = [ns] { return ns ? ns->socket(AF_INET, SOCK_DGRAM) : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); };
  port_ = config.port ? config.port : free_port(udp(), config.listening_ip);
  std::ofstream conf(dir_ + "/turnserver.conf");
  conf << "listening-ip=" << config.listening_ip << "\n"
       << "relay-ip=" << config.relay_ip << "\n"
       << "listening-port=" << port_ << "\n"
       << "realm=" << config.realm << "\n"
       << "userdb=" << dir_ << "/turndb\n"
       << "log-file=" << dir_ << "/turn.log\n"
       << "pidfile=" << dir_ << "/turn.pid\n"
       << "simple-log\nno-stdout-log\nno-tcp\nno-tls\nno-dtls\nno-cli\nno-tcp-relay\nfingerprint\n"
       << "min-port=49152\nmax-port=49999\n";
  if (!config.users.empty()) conf << "lt-cred-mech\n";
  for (const auto& [user, password] : config.users) conf << "user=" << user << ":" << password << "\n";
  for (const auto& line : config.extra) conf << line << "\n";
  conf.close();

  const std::vector<std::string> argv{"turnserver", "-c", dir_ + "/turnserver.conf"};
  process_ = ns ? ns->spawn(argv, dir_ + "/stdout.log") : netns::Process::spawn(argv, dir_ + "/stdout.log");

  const int fd = udp();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(std::uint16_t(port_));
  inet_pton(AF_INET, config.listening_ip.c_str(), &to.sin_addr);
  const auto until = std::chrono::steady_clock::now() + ready_within;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < until && process_.running()) ready = answers_binding(fd, to);
  close(fd);
  if (!ready) {
    const std::string why = log();
    process_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw std::runtime_error("coturn did not come up: " + why);
  }
}

Coturn::~Coturn() {
  process_.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Coturn::log() const {
  std::stringstream out;
  for (const char* name : {"/turn.log", "/stdout.log"}) {
    std::ifstream in(dir_ + name);
    out << in.rdbuf();
  }
  return out.str();
}

}  // namespace vellmar::testing::turn

#pragma once
// A private coturn relay for tests: its own configuration, user database, log and pid file in
// a temporary folder, started inside a test namespace (or the lab's host side) and stopped
// when the object goes away. Never the system service.

#include <chrono>
#include <string>
#include <vector>

#include "testing/netns/netns.h"

namespace vellmar::testing::turn {

struct CoturnConfig {
  std::string listening_ip;  // e.g. "198.51.100.2"
  std::string relay_ip;      // the relayed addresses' IP
  int port = 3478;  // 0: one that is free on the listening address
  std::string realm = "vellmar.test";
  std::vector<std::pair<std::string, std::string>> users;  // long-term credentials
  // Further "key" or "key=value" lines for the configuration file.
  std::vector<std::string> extra;
};

class Coturn {
 public:
  // Starts turnserver in `ns` (nullptr: the lab's host side) and waits until it answers a
  // STUN Binding request on its listening address (throws after `ready_within`).
  Coturn(const CoturnConfig& config, const netns::Namespace* ns,
         std::chrono::milliseconds ready_within = std::chrono::milliseconds(60000));
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  const std::string& dir() const { return dir_; }
  int port() const { return port_; }
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  netns::Process process_;
};

}  // namespace vellmar::testing::turn

// The service's web origins, on this machine only. The viewer under test runs in a network
// namespace of the test's own with nothing but loopback: its /etc/hosts (bound over the
// system's by "ip netns exec") sends the service's hosts to 127.0.0.1, and its /etc/ssl holds
// only an authority the sandbox makes, so that an HTTPS server of the test's own, inside the
// namespace, is the service for the viewer's web views. No name is ever looked up beyond it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/netns/netns.h"

namespace viewer_test {

class ServiceSandbox {
 public:
  static bool available(std::string* why) { return vellmar::testing::netns::Lab::available(why); }

  explicit ServiceSandbox(std::filesystem::path dir) : dir_(std::move(dir)) {
    namespace netns = vellmar::testing::netns;
    std::filesystem::create_directories(dir_);
    ns_ = &lab_.add("viewer");
    // Name lookups answer only for the address families the machine has beyond 127.0.0.1
    // (AI_ADDRCONFIG): a second loopback address gives it IPv4 without leaving loopback.
    ns_->must({"ip", "addr", "add", "127.0.0.2/32", "dev", "lo"});
    ns_->set_hosts(
        "127.0.0.1 localhost\n"
        "127.0.0.1 kavro.vellmar.app\n"
        "127.0.0.1 kavro.dev.vellmar.app\n"
        "127.0.0.1 example.com\n");
    auto at = [this](const char* name) { return (dir_ / name).native(); };
    std::ofstream(dir_ / "server.ext") << "subjectAltName=DNS:kavro.vellmar.app,DNS:kavro.dev.vellmar.app\n"
                                          "basicConstraints=critical,CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n";
    netns::must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", at("ca.key"), "-out", at("ca.crt"), "-days", "2", "-subj", "/CN=vellmar viewer test authority",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    netns::must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 at("server.key"), "-out", at("server.csr"), "-subj", "/CN=kavro.vellmar.app"});
    netns::must({"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", at("ca.crt"), "-CAkey", at("ca.key"),
                 "-CAcreateserial", "-out", at("server.crt"), "-days", "2", "-extfile", at("server.ext")});
    const std::filesystem::path certs = "/etc/netns/" + ns_->name() + "/ssl/certs";
    std::filesystem::create_directories(certs);
    std::filesystem::copy_file(dir_ / "ca.crt", certs / "ca-certificates.crt");
  }

  // argv run inside the namespace ("ip netns exec" ends in exec: the pid is the program's).
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const { return ns_->wrap(argv); }

  // Starts answering every address of the service with `page` (read on each request).
  void serve(const std::filesystem::path& page) {
    const std::filesystem::path ready = dir_ / "ready";
    std::filesystem::remove(ready);
    const char* src = std::getenv("VELLMAR_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/viewer/tests/support/page_server.py";
    server_ = ns_->spawn({"/usr/bin/python3", script, page.native(), (dir_ / "server.crt").native(),
                          (dir_ / "server.key").native(), ready.native()},
                         (dir_ / "server.log").native());
    for (int i = 0; i < 400 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!std::filesystem::exists(ready)) throw std::runtime_error("the page server did not start");
  }

 private:
  std::filesystem::path dir_;
  vellmar::testing::netns::Lab lab_;
  vellmar::testing::netns::Namespace* ns_ = nullptr;
  vellmar::testing::netns::Process server_;  // stopped before the lab goes
};

}  // namespace viewer_test

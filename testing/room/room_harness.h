// Starts the loopback room server (room_server.py on Debian's /usr/bin/python3) for one
// test, scripts it through its standard input and reads its event lines. The server ends
// when this object is destroyed, also when the test fails; it ends on its own when the
// test process dies (its standard input closes).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "testing/child/child.h"

namespace vellmar::testing {

struct RoomOptions {
  bool tls = false;
  std::vector<std::string> cert_names;  // default: localhost, 127.0.0.1, ::1
  std::string sid;                      // session id the room announces
  bool relay = true;                    // false: nothing but what the test scripts
  std::string host = "127.0.0.1";
};

class RoomServer {
 public:
  using Options = RoomOptions;

  RoomServer() : RoomServer(Options()) {}
  explicit RoomServer(Options opts) {
    std::string script = source_dir() + "/testing/room/room_server.py";
    std::vector<std::string> args = {python(), script, "--host", opts.host};
    if (opts.tls) args.push_back("--tls");
    for (const auto& n : opts.cert_names) {
      args.push_back("--cert-name");
      args.push_back(n);
    }
    if (!opts.sid.empty()) {
      args.push_back("--sid");
      args.push_back(opts.sid);
    }
    if (!opts.relay) args.push_back("--no-relay");
    start(args);
    auto ready = wait_event("ready", std::chrono::seconds(60));
    if (!ready) throw std::runtime_error("room server did not start");
    port_ = static_cast<int>(*ready->get("port")->as_u64());
    base_url_ = ready->get("url")->as_string();
    if (const auto* ca = ready->get("ca"); ca && ca->is_string()) ca_file_ = ca->as_string();
  }

  ~RoomServer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ::usleep(10'000);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
  }

  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:port" (or wss) followed by `path`.
  std::string url(std::string_view path) const { return base_url_ + std::string(path); }
  // The test CA of a TLS room (point SSL_CERT_FILE at it).
  const std::string& ca_file() const { return ca_file_; }

  // Sends one command object (JSON text, e.g. R"({"op":"ping"})") and waits until the
  // server has carried it out. False when the server reports an error.
  bool command(std::string_view json_object) {
    int seq = ++seq_;
    std::string line(json_object);
    auto brace = line.rfind('}');
    if (brace == std::string::npos) return false;
    bool empty = line.find(':') == std::string::npos;
    line.insert(brace, std::string(empty ? "" : ",") + "\"seq\":" + std::to_string(seq));
    line += "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        const auto* s = it->get("seq");
        if (s && s->as_u64() == static_cast<std::uint64_t>(seq)) {
          bool ok = it->get("event")->as_string() == "done";
          last_error_ = ok ? "" : common::json::write(*it);
          events_.erase(it);
          return ok;
        }
      }
      if (!read_more(deadline)) return false;
    }
  }

  const std::string& last_error() const { return last_error_; }

  // The first event line of that kind (and of connection `conn` when given) not yet
  // taken, waiting up to `timeout`.
  std::optional<common::json::Value> wait_event(std::string_view event, std::chrono::milliseconds timeout,
                                                std::optional<std::uint64_t> conn = std::nullopt) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        const auto* c = it->get("conn");
        if (conn && (!c || c->as_u64() != conn)) continue;
        if (it->get("event")->as_string() == event) {
          common::json::Value v = std::move(*it);
          events_.erase(it);
          return v;
        }
      }
      if (!read_more(deadline)) return std::nullopt;
    }
  }

  static std::string source_dir() {
    const char* s = std::getenv("VELLMAR_SOURCE_DIR");
    return s ? s : ".";
  }
  static std::string python() {
    const char* p = std::getenv("VELLMAR_PYTHON");
    return p && *p ? p : "/usr/bin/python3";
  }

 private:
  void start(const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    try {
      pid_ = vellmar::testing::child::spawn(args, {.in = to_child[0], .out = from_child[1], .err = STDERR_FILENO});
    } catch (...) {
      pid_ = -1;
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (pid_ < 0) throw std::runtime_error("could not start " + args[0]);
  }

  bool read_more(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        auto line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        auto v = common::json::parse(line);
        if (v && v->is_object() && v->get("event") && v->get("event")->is_string()) {
          events_.push_back(std::move(*v));
          return true;
        }
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int port_ = 0;
  int seq_ = 0;
  std::string base_url_;
  std::string ca_file_;
  std::string buffer_;
  std::string last_error_;
  std::deque<common::json::Value> events_;
};

}  // namespace vellmar::testing

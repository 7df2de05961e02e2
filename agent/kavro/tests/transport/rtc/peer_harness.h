// Runs rtc-host and a viewer process side by side for the interop tests: JSON lines over
// pipes, signalling relayed between them, everything the host reports kept for checks.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "testing/child/child.h"
#include "transport/rtc/peer.h"

namespace rtc_interop {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A child in its own process group with its stdin and stdout on pipes; stopped (SIGCONT,
// SIGTERM, then SIGKILL) when destroyed, and ended with the test when that is killed.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = vellmar::testing::child::spawn(argv, {.in = in[0], .out = out[1], .err = STDERR_FILENO, .own_group = true});
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGCONT);
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 40; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(50'000);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  int out_fd() const { return out_; }
  void write_line(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(in_, l.data(), l.size());
  }
  // Complete lines read so far (non-blocking after poll said readable).
  std::vector<std::string> read_lines() {
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) pending_.append(buf, std::size_t(n));
    if (n == 0) eof_ = true;
    std::vector<std::string> lines;
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return lines;
  }
  bool eof() const { return eof_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// Relays offer/answer/candidates between host and viewer and records what each says.
class Session {
 public:
  Session(Child& host, Child& viewer) : host_(host), viewer_(viewer) {}

  std::vector<common::json::Value> host_lines, viewer_lines;

  // Pumps lines until `done` holds or the time runs out (by default the general minute, for
  // what a busy machine delivers late); false on time-out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{host_.out_fd(), POLLIN, 0}, {viewer_.out_fd(), POLLIN, 0}};
      if (::poll(fds, 2, int(std::min<long>(left.count(), 100))) <= 0) continue;
      if (fds[0].revents && !host_.eof())
        for (auto& l : host_.read_lines()) on_host(l);
      if (fds[1].revents && !viewer_.eof())
        for (auto& l : viewer_.read_lines()) on_viewer(l);
      if (host_.eof() && viewer_.eof()) return done();
    }
    return true;
  }

  bool host_said(std::string_view type, std::string_view event = {}) const {
    for (const auto& v : host_lines)
      if (str(v, "type") == type && (event.empty() || str(v, "event") == event)) return true;
    return false;
  }
  const common::json::Value* viewer_report() const {
    for (const auto& v : viewer_lines)
      if (str(v, "type") == "report") return &v;
    return nullptr;
  }
  // What the host said, without the SDP and the running counts, for failure messages.
  std::string host_transcript() const {
    std::string out;
    for (const auto& v : host_lines)
      if (str(v, "type") != "answer" && str(v, "type") != "sent") out += common::json::write(v) + "\n";
    return out;
  }
  static std::string str(const common::json::Value& v, std::string_view key) {
    const auto* m = v.get(key);
    return m && m->is_string() ? m->as_string() : std::string();
  }

 private:
  void on_host(const std::string& line) {
    auto v = common::json::parse(line);
    if (!v.ok()) return;
    auto type = str(*v, "type");
    if (type == "answer" || type == "candidate") viewer_.write_line(line);
    host_lines.push_back(std::move(*v));
  }
  void on_viewer(const std::string& line) {
    auto v = common::json::parse(line);
    if (!v.ok()) return;
    if (str(*v, "type") == "offer") host_.write_line(line);
    viewer_lines.push_back(std::move(*v));
  }
  Child& host_;
  Child& viewer_;
};

// A test that hosts the peer in-process: answers the viewer's offer (then `on_offer`), keeps
// its report, polls the peer and forwards its local candidates; every event also goes to
// `on_event`. Returns the first failure as text, empty when the turn went well.
inline std::string host_turn(transport::rtc::RtcPeer& peer, Child& viewer, std::optional<common::json::Value>& report,
                             const std::function<void(transport::rtc::PeerEvent&)>& on_event,
                             const std::function<void()>& on_offer = {}) {
  pollfd p{viewer.out_fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && !viewer.eof()) {
    for (const auto& line : viewer.read_lines()) {
      auto v = common::json::parse(line);
      if (!v.ok()) return "unreadable viewer line: " + line;
      auto type = Session::str(*v, "type");
      if (type == "offer") {
        auto answer = peer.accept_offer(Session::str(*v, "sdp"));
        if (!answer.ok()) return answer.error().message;
        viewer.write_line(common::json::write(common::json::Value::object().set("type", "answer").set("sdp", *answer)));
        if (on_offer) on_offer();
      } else if (type == "report") {
        report = std::move(*v);
      }
    }
  }
  std::vector<transport::rtc::PeerEvent> events;
  auto s = peer.poll(common::clock::monotonic_now(), std::chrono::milliseconds(2), events);
  if (!s.ok()) return s.error().message;
  for (auto& e : events) {
    if (auto* c = std::get_if<transport::rtc::peer_event::LocalCandidate>(&e))
      viewer.write_line(common::json::write(common::json::Value::object()
                                                .set("type", "candidate")
                                                .set("candidate", c->line)
                                                .set("sdpMid", "0")
                                                .set("sdpMLineIndex", 0)));
    on_event(e);
  }
  return {};
}

}  // namespace rtc_interop

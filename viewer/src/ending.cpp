#include "ending.h"

#include <condition_variable>

#include "common/log.h"

namespace viewer {

namespace {
constexpr std::string_view kLog = "vellmar_kavro_viewer";
}  // namespace

struct Ending::Handshake {
  // The page ran the event, or could not be told: its grace begins.
  void answered() {
    {
      std::lock_guard lock(mu);
      answered_ = true;
    }
    cv.notify_all();
  }
  // The bound has passed: the window goes, whatever the page does.
  void over() {
    {
      std::lock_guard lock(mu);
      over_ = true;
    }
    cv.notify_all();
  }
  // Until the page answers (true) or the bound passes first (false).
  bool wait_answer() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answered_ || over_; });
    return answered_;
  }
  bool has_answered() {
    std::lock_guard lock(mu);
    return answered_;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool answered_ = false;
  bool over_ = false;
};

Ending::Begun Ending::begin(std::string_view label) {
  std::lock_guard lock(mu_);
  if (auto it = labels_.find(label); it != labels_.end()) return {it->second, false};
  auto h = std::make_shared<Handshake>();
  labels_.emplace(std::string(label), h);
  return {std::move(h), true};
}

void Ending::destroyed(std::string_view label) {
  std::lock_guard lock(mu_);
  if (auto it = labels_.find(label); it != labels_.end()) labels_.erase(it);
}

bool Ending::contains(std::string_view label) const {
  std::lock_guard lock(mu_);
  return labels_.count(label) > 0;
}

CloseRequest on_close_requested(Ending& ending, const ClosingWindow& window, Delay grace, Delay bound) {
  // Named apart rather than bound: a structured binding cannot be captured by the lambdas below
  // with every compiler this tree is built with.
  auto begun = ending.begin(window.label);
  auto handshake = begun.handshake;
  if (!begun.first) return handshake->has_answered() ? CloseRequest::Through : CloseRequest::ThroughStuck;
  window.prevent();
  common::log::info(kLog, "closing {}: its page ends the session first", window.label);
  window.evaluate(kCloseScript, [label = window.label, handshake](common::Status<std::string> r) {
    if (!r) common::log::warn(kLog, "could not tell {} it is closing: {}", label, r.error());
    handshake->answered();
  });
  auto send = [send = window.send_close, label = window.label] {
    if (auto r = send(); !r) common::log::debug(kLog, "{} was already closed: {}", label, r.error());
  };
  // Both may ask: the later request finds the window gone, and the shell drops it.
  start_worker([handshake, send, grace = std::move(grace)] {
    if (!handshake->wait_answer()) return;
    grace();
    send();
  });
  start_worker([handshake, send, bound = std::move(bound)] {
    bound();
    handshake->over();
    send();
  });
  return CloseRequest::Held;
}

}  // namespace viewer

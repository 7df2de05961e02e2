#include "ending.h"

#include <condition_variable>
#include <memory>

#include "common/log.h"

namespace viewer {

namespace {
constexpr std::string_view kLog = "vellmar_kavro_viewer";

// Set once the page has run the event, or could not, or has had its bound to: the grace
// waits for it.
class Told {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      told_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return told_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool told_ = false;
};

}  // namespace

bool Ending::begin(std::string_view label) {
  std::lock_guard lock(mu_);
  return labels_.emplace(label).second;
}

void Ending::destroyed(std::string_view label) {
  std::lock_guard lock(mu_);
  if (auto it = labels_.find(label); it != labels_.end()) labels_.erase(it);
}

bool Ending::contains(std::string_view label) const {
  std::lock_guard lock(mu_);
  return labels_.count(label) > 0;
}

bool on_close_requested(Ending& ending, const ClosingWindow& window, Delay grace, Delay tell_bound) {
  if (!ending.begin(window.label)) return true;  // the second request goes through
  window.prevent();
  common::log::info(kLog, "closing {}: its page ends the session first", window.label);
  auto told = std::make_shared<Told>();
  window.evaluate(kCloseScript, [label = window.label, told](common::Status<std::string> r) {
    if (!r) common::log::warn(kLog, "could not tell {} it is closing: {}", label, r.error());
    told->set();
  });
  start_worker([told, bound = std::move(tell_bound)] {
    bound();
    told->set();
  });
  start_worker([send = window.send_close, label = window.label, grace = std::move(grace), told] {
    told->wait();
    grace();
    if (auto r = send(); !r) common::log::debug(kLog, "{} was already closed: {}", label, r.error());
  });
  return false;
}

}  // namespace viewer

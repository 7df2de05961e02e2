#include "ending.h"

#include <thread>

#include "common/log.h"

namespace viewer {

namespace {
constexpr std::string_view kLog = "vellmar_kavro_viewer";
}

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

bool on_close_requested(Ending& ending, const ClosingWindow& window, Delay grace) {
  if (!ending.begin(window.label)) return true;  // the second request goes through
  window.prevent();
  common::log::info(kLog, "closing {}: its page ends the session first", window.label);
  window.evaluate(kCloseScript, [label = window.label](common::Status<std::string> told) {
    if (!told) common::log::warn(kLog, "could not tell {} it is closing: {}", label, told.error());
  });
  start_worker([send = window.send_close, label = window.label, grace = std::move(grace)] {
    grace();
    if (auto r = send(); !r) common::log::debug(kLog, "{} was already closed: {}", label, r.error());
  });
  return false;
}

}  // namespace viewer

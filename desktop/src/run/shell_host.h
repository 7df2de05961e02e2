// host::Host on the application shell. Job and seam threads call it from anywhere and may
// outlive the window: events and notifications are handed to the event loop in order, the
// display count is the loop's cached value, and after close() every call is refused.
#pragma once

#include <atomic>

#include "host/host.h"
#include "shell/app.h"

namespace run {

class ShellHost final : public host::Host {
 public:
  explicit ShellHost(shell::App& app) : app_(app) {}

  common::Status<std::string> emit(std::string_view event, const common::json::Value& payload) override;
  std::optional<std::size_t> display_count() override;
  common::Status<std::string> notify(std::string_view title, std::string_view body) override;

  // The application is leaving: nothing reaches the shell any more.
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

 private:
  shell::App& app_;
  std::atomic<bool> closed_{false};
};

}  // namespace run

// The application shell as the service and job control modules see it, recording what
// they send.
#pragma once

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"

namespace testsupport {

class FakeHost : public host::Host {
 public:
  common::Status<std::string> emit(std::string_view event, const common::json::Value& payload) override {
    std::lock_guard l(mu_);
    if (!emit_throws.empty()) throw std::runtime_error(emit_throws);
    if (!emit_error.empty()) return common::err(emit_error);
    events_.emplace_back(std::string(event), common::json::write(payload));
    return common::ok;
  }
  std::optional<std::size_t> display_count() override { return displays; }
  common::Status<std::string> notify(std::string_view title, std::string_view body) override {
    std::lock_guard l(mu_);
    notes_.emplace_back(std::string(title), std::string(body));
    if (!notify_error.empty()) return common::err(notify_error);
    return common::ok;
  }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // The payloads sent so far that contain `part`.
  std::vector<std::string> payloads_with(std::string_view part) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events())
      if (payload.find(part) != std::string::npos) out.push_back(payload);
    return out;
  }
  // Waits up to `limit` for a payload containing `part`.
  bool wait_for(std::string_view part, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!payloads_with(part).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<std::pair<std::string, std::string>> notes() {
    std::lock_guard l(mu_);
    return notes_;
  }

  std::string emit_error;
  std::string emit_throws;  // a shell that fails in its own way (out of memory, say)
  std::string notify_error;
  std::optional<std::size_t> displays = 1;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::pair<std::string, std::string>> notes_;
};

}  // namespace testsupport

// Keeping the screens awake while the management service asks for it in its status
// document, and reporting whether that holds in "ipc/keep_awake.json".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace awake {

// The system side: a display-sleep hold and the declaration of user activity.
class Power {
 public:
  virtual ~Power() = default;
  // The hold's id, or the system's return code.
  virtual common::Result<std::uint32_t, std::uint32_t> create() = 0;
  // 0, or the system's return code.
  virtual std::uint32_t declare() = 0;
  virtual void release(std::uint32_t id) = 0;
};

enum class Wish { Yes, No, Undecided };
Wish read_wish(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

class Holder {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  Holder(std::filesystem::path root, Power& power) : root_(std::move(root)), power_(power) {}
  void pass(Instant now, std::chrono::system_clock::time_point wall);
  bool held() const { return display_ != 0; }
  // The next pass writes the report whatever its age (a root made again has none).
  void report_due() { last_report_.reset(); }
  const std::optional<std::string>& reason() const { return reason_; }

 private:
  void declare(Instant now);
  bool write_report(std::chrono::system_clock::time_point wall);

  std::filesystem::path root_;
  Power& power_;
  std::uint32_t display_ = 0;
  std::optional<Instant> last_declared_;
  std::optional<std::string> reason_ = std::string("not_wanted");
  std::optional<Instant> last_report_;
  bool write_failed_ = false;
};

// The thread "vellmar-awake": a pass at once, then every 5 seconds, for the process's life.
// Raising `due` makes the next pass write the report whatever its age.
void spawn(const std::filesystem::path& root, std::shared_ptr<Power> power,
           std::shared_ptr<std::atomic<bool>> due = nullptr);

}  // namespace awake

// The menu-bar monitor: every 200 ms it repaints the blinking icon; at most once a second it
// reads the service's state, updates menu and tooltip when they change, and raises the
// problem, recovery and session notifications. Time comes from the caller, so a test steps it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "tray/status.h"

namespace tray {

struct TrayView {
  Status status;
  std::optional<Viewing> viewing;
  bool start_on_login = false;
  bool operator==(const TrayView&) const = default;
};

// "vellmar v{}\nhostname: {}\n{service}\n{status}" and the viewing line when there is one,
// with the agent's version under its run-time folder and the machine's name as they are now.
std::string tooltip(const std::filesystem::path& runtime_dir, const TrayView& view);

// What the monitor reads and paints through.
struct MonitorIo {
  std::function<Service()> service;
  std::function<StatusDoc()> read_doc;
  std::function<bool()> start_on_login;
  // Age of "logs/update_in_progress.json", none when missing or of unknown age.
  std::function<std::optional<std::chrono::seconds>()> update_marker_age;
  std::function<std::string(const TrayView&)> tooltip;
  std::function<void(const TrayView&)> show_view;  // menu texts (rebuilds when items come or go)
  std::function<common::Status<std::string>(int icon)> write_icon;
  std::function<common::Status<std::string>(const std::string&)> write_tooltip;
  std::function<void(std::string_view title, const std::string& body)> notify;
};

class Monitor {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  Monitor(MonitorIo io, Instant started) : io_(std::move(io)), started_(started), last_forced_(started) {}

  // One pass; `refresh` is the taken refresh flag.
  void pass(Instant now, bool refresh);

  std::optional<int> painted_icon() const { return painted_icon_; }
  const std::optional<TrayView>& view() const { return view_; }

 private:
  void notify(Instant now, const TrayView& view);
  void paint(Instant now);

  MonitorIo io_;
  Instant started_;
  Instant last_forced_;
  std::optional<Instant> last_read_;
  std::optional<Instant> login_read_;
  bool login_ = false;
  bool login_refresh_ = false;
  std::optional<common::json::Value> cache_;
  Instant cache_at_{};
  std::optional<TrayView> view_;
  bool blink_ = false;
  Instant blink_at_{};
  std::optional<int> painted_icon_;
  std::optional<std::string> painted_tooltip_;
  std::optional<std::string> waiting_tooltip_;
  unsigned refused_ = 0;
  Instant last_write_pass_{};
  bool notified_ = false;
  std::optional<Instant> problem_since_;
  bool viewing_seen_ = false;
  std::uint64_t viewing_stamp_ = 0;
};

// The monitor thread "vellmar-tray": passes every 200 ms until `stop` is set.
void run_monitor(MonitorIo io, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> refresh);

}  // namespace tray

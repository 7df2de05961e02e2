// Privacy grants: screen recording from the system for this process, event posting and
// pasting from the streamer's self-check; the report "ipc/tcc.json" for the service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"

namespace tcc {

using namespace std::chrono_literals;

// The system's screen-capture access for this process.
class ScreenAccess {
 public:
  virtual ~ScreenAccess() = default;
  // Lets the system ask the person once; the grant as it stands afterwards.
  virtual bool request() = 0;
  virtual bool preflight() = 0;
};

// X11 has no screen-capture grant to ask for: this process has access when it can open the
// X display it runs on and read a pixel of it. Asked afresh every time, within `deadline`
// for the read.
class LinuxScreenAccess : public ScreenAccess {
 public:
  // `display` as X names it (":1"); none: the one this process runs on ($DISPLAY).
  explicit LinuxScreenAccess(std::optional<std::string> display = std::nullopt,
                             common::clock::Duration deadline = 2s)
      : display_(std::move(display)), deadline_(deadline) {}
  bool request() override { return preflight(); }
  bool preflight() override;

 private:
  std::optional<std::string> display_;
  common::clock::Duration deadline_;
  std::atomic<bool> failing_{false};  // the last read failed: told once until it works again
};

// A grant the caller sets, for machines whose answers X cannot give.
class FakeScreenAccess : public ScreenAccess {
 public:
  explicit FakeScreenAccess(bool granted) : granted(granted) {}
  bool request() override {
    ++requests;
    return granted.load();
  }
  bool preflight() override {
    ++preflights;
    return granted.load();
  }
  std::atomic<bool> granted;
  std::atomic<int> requests{0}, preflights{0};
};

// Why the X display cannot be read (opened, its first screen found, one pixel of it read
// within `deadline`); none when it can.
std::optional<std::string> x_display_unreadable(const std::optional<std::string>& display,
                                                common::clock::Duration deadline);

inline constexpr common::clock::Duration kSidecarDeadline = 2s;
// How long a self-check's answer is given again without a new run: the page asks both
// grants on every focus, beside the reporter, while its re-checks come every 5 s.
inline constexpr common::clock::Duration kSelfCheckReuse = 3s;

std::optional<std::filesystem::path> sidecar_path();
common::Result<common::json::Value, std::string> ask_sidecar(const std::filesystem::path& sidecar,
                                                             common::clock::Duration deadline = kSidecarDeadline);

// The streamer's self-check as this app asks it. Callers come in bunches (every focus of the
// window asks both grants, beside the banners' re-checks and the reporter), and a streamer
// that answers slowly would otherwise run once per caller. So one check runs at a time and
// whoever asks meanwhile waits for its answer (within the running check's deadline, not its
// own); an answer younger than `reuse` is given again without a run.
class SelfCheck {
 public:
  using Answer = common::Result<common::json::Value, std::string>;
  explicit SelfCheck(const common::clock::Clock& clock = common::clock::system(),
                     common::clock::Duration reuse = kSelfCheckReuse)
      : clock_(&clock), reuse_(reuse) {}
  Answer ask(const std::filesystem::path& sidecar, common::clock::Duration deadline = kSidecarDeadline);
  // Whether the warning `line` about `topic` is news: it is unless it was the last one told
  // about that topic. An answer (none) makes the next warning news again.
  bool news(std::string_view topic, std::optional<std::string_view> line);
  // Callers waiting for the check that runs.
  int waiting() const;
  // Forgets the answer and the warnings told; from now on with `clock` and `reuse`.
  void reset(const common::clock::Clock& clock, common::clock::Duration reuse);

 private:
  struct Last {
    std::filesystem::path sidecar;
    Answer answer;
    common::clock::Instant at;
  };
  void finish(std::optional<Last> last);

  mutable std::mutex m_;
  std::condition_variable done_;
  const common::clock::Clock* clock_;
  common::clock::Duration reuse_;
  bool running_ = false;
  std::uint64_t finished_ = 0;  // checks run to their end, for those waiting on one
  int waiting_ = 0;
  std::optional<Last> last_;
  std::map<std::string, std::string, std::less<>> told_;
};
// The one every grant question of this process goes through.
SelfCheck& self_check();

common::Result<std::filesystem::path, int> write_report(const std::filesystem::path& root, bool screen_recording,
                                                        std::optional<bool> accessibility);
std::optional<bool> clipboard_sharing(common::clock::Duration deadline = kSidecarDeadline);
std::optional<bool> accessibility_granted(common::clock::Duration deadline = kSidecarDeadline);
common::Status<std::string> request_clipboard_sharing();
// Asks for the grant to post input events and answers it as it stands now. X has no prompt
// for it: the streamer, which posts the input, reports whether it can; no answer counts as no.
bool request_post_event_access(common::clock::Duration deadline = kSidecarDeadline);

// One pass of the reporter: read both grants and write the report.
void report_once(const std::filesystem::path& root, ScreenAccess& screen);
// The reporter thread "vellmar-tcc": one request for screen recording, then a report at
// once and every `every` after that, until the reporter goes. Its end waits for a pass in
// hand (bounded by the sidecar's deadline), so nothing of it runs once the program has
// ended: the environment and the root may change under a thread left running.
class Reporter {
 public:
  Reporter(const std::filesystem::path& root, std::shared_ptr<ScreenAccess> screen, common::clock::Duration every);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Starts the reporter; none when its thread cannot start (said in the log).
std::unique_ptr<Reporter> spawn(const std::filesystem::path& root, std::shared_ptr<ScreenAccess> screen,
                                common::clock::Duration every = 60s);

}  // namespace tcc

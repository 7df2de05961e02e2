// Privacy grants: screen recording from the system for this process, event posting and
// pasting from the streamer's self-check; the report "ipc/tcc.json" for the service.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

// X11 has no screen-capture grant to ask for: access is what the streamer's own check finds
// (whether it can open and capture the X display); no answer counts as no.
class LinuxScreenAccess : public ScreenAccess {
 public:
  bool request() override { return preflight(); }
  bool preflight() override;
};

inline constexpr common::clock::Duration kSidecarDeadline = 2s;

std::optional<std::filesystem::path> sidecar_path();
common::Result<common::json::Value, std::string> ask_sidecar(const std::filesystem::path& sidecar,
                                                             common::clock::Duration deadline = kSidecarDeadline);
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
// Starts the reporter thread "vellmar-tcc": one request for screen recording, then a
// report at once and every `every` after that, for the life of the process.
void spawn(const std::filesystem::path& root, std::shared_ptr<ScreenAccess> screen,
           common::clock::Duration every = 60s);

}  // namespace tcc

// Ending a process by pid, only after checking that the pid still runs the executable the
// caller expects (pids in shared documents may be stale and reused).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"

namespace process_ctl {

using namespace std::chrono_literals;

enum class TerminateMethod { NotFound, Terminated, Signaled };
std::string_view to_string(TerminateMethod m);

// A process of the ended group that runs on because this program may not signal it (another
// user's, a set-user-id helper's): named by its pid and the name the system gives it.
struct LeftRunning {
  std::uint32_t pid = 0;
  std::string name;
};

struct TerminateOutcome {
  TerminateMethod method = TerminateMethod::NotFound;
  std::uint64_t waited_ms = 0;
  std::uint32_t windows_closed = 0;
  std::optional<std::string> image_path;
  // Written as `left` after the others, and only when something was left.
  std::vector<LeftRunning> left;
  common::json::Value to_json() const;
};

// Why a termination failed, in words; `handed_over` where the refusal is of a script that
// handed its process over to another program (exec), which the words explain.
struct TerminateFailure {
  std::string text;
  bool handed_over = false;
  operator const std::string&() const { return text; }
};
inline bool operator==(const TerminateFailure& f, std::string_view words) { return f.text == words; }
std::ostream& operator<<(std::ostream& out, const TerminateFailure& f);
using TerminateResult = common::Result<TerminateOutcome, TerminateFailure>;

// Trim, strip surrounding double quotes, "/" to "\", lower case.
std::string normalize(std::string_view path);
// Whether the image path (as printed) is the expected executable or lies in the expected bundle.
bool matches(std::string_view image_path, std::string_view expected);
// Whether the process runs the expected executable where its image alone does not say so (an
// absolute path only): the expected, its links resolved, is the image (/usr/bin/python3 runs as
// /usr/bin/python3.11); or the expected is a script, the image is its interpreter (from its
// "#!" line; the shell's where it has none) and the process's command line runs that script.
bool runs_expected(std::uint32_t pid, std::string_view image_path, std::string_view expected);

// Where a process's executable path is read from.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // The trimmed image path, or the complete error text for the caller.
  virtual common::Result<std::string, std::string> image_path(std::uint32_t pid) = 0;
};

// "ps -o comm= -p <pid>" through the tool table.
class PsImageSource : public ImageSource {
 public:
  common::Result<std::string, std::string> image_path(std::uint32_t pid) override;
};

// Linux: "ps" cuts names to 15 characters, so the executable link in /proc comes first;
// "ps" answers when the link cannot be read (another user's process).
class ProcImageSource : public ImageSource {
 public:
  common::Result<std::string, std::string> image_path(std::uint32_t pid) override;
};

ImageSource& default_image_source();

struct Timing {
  common::clock::Duration kill_wait = 3s;
  common::clock::Duration poll = 50ms;
};

// Graceful time-outs above this are cut to it, so deadlines cannot overflow.
inline constexpr common::clock::Duration kMaxGraceful = std::chrono::hours(24);

common::Status<std::string> signal(std::uint32_t pid, int sig);
bool wait_gone(std::uint32_t pid, common::clock::Duration within, common::clock::Duration poll = 50ms);
// Whether the process leads a process group of its own (not this program's): the group is
// then what a termination signals and waits for.
bool leads_own_group(std::uint32_t pid);
// The signal to every process in the group the pid leads; the same texts as signal().
common::Status<std::string> signal_group(std::uint32_t pid, int sig);
// Whether every process of the group that the pid led has ended (zombies count as ended),
// judged by the pid itself and the members this program may signal: one it may not signal
// outlives any signal it sends and is named by the caller instead.
bool wait_group_gone(std::uint32_t pid, common::clock::Duration within, common::clock::Duration poll = 50ms);
// Whether the pid names a process that runs (a zombie does not).
bool running(std::uint32_t pid);

TerminateResult terminate_pid(std::uint32_t pid, std::string_view expected, common::clock::Duration graceful,
                              ImageSource& source = default_image_source(), const Timing& timing = {});

// terminate_pid, one at a time for a pid across this program: a call for a pid whose
// termination is under way waits for it, and answers as it did where it expects the same
// executable (a second press of kill is answered by the first); with another expected
// executable it runs after it.
TerminateResult terminate_once(std::uint32_t pid, std::string_view expected, common::clock::Duration graceful,
                               ImageSource& source = default_image_source(), const Timing& timing = {});

// For the exit: waits for every termination under way, each at most until the end of its grace
// and of the wait after its kill signal (and a little more for its reads), so that none is cut
// off halfway. One line for each, saying how it ended or that it still ran.
std::vector<std::string> settle_terminations();

}  // namespace process_ctl

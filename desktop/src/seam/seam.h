// Requests to the management service through files: a request in "ipc/requests", answered
// by a file of JSON lines that only the service's user may own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "seam/answer_lines.h"

namespace seam {

using namespace std::chrono_literals;

enum class Verb { Pair, CancelPair, Restart, Reboot, Leave, DismissReboot, ReportIssue };
std::string_view wire_name(Verb v);
// How long the service may take to finish its answer once the answer file is there.
common::clock::Duration finish_time(Verb v);

// Each answer line as it comes, with its JSON value where it parses as one (else null), so
// that a caller sorting lines does not parse them again.
using ProgressFn = std::function<void(std::string_view line, const common::json::Value* parsed)>;
// Called whenever every answer line there is now has gone to the progress callback, before
// the next look for more.
using CaughtUpFn = std::function<void()>;

// Whether an answer line, parsed, ends the answer ("done", "error" or "authorized").
bool is_terminal(const common::json::Value& line);

// Why a request came to nothing. `asked`: the request was in the service's folder before it
// failed; without it nothing was asked of the service (no nonce, no data folder, a request
// folder that cannot take the request), and asking again changes nothing until that is put
// right.
struct Failure {
  std::string text;
  bool asked = false;
  // Where only the words matter (logs, texts put together from it).
  operator const std::string&() const { return text; }
};
inline bool operator==(const Failure& failure, std::string_view words) { return failure.text == words; }
std::ostream& operator<<(std::ostream& out, const Failure& failure);

struct Seam {
  std::filesystem::path root;
  common::clock::Duration answer_within = 20s;
  std::uint32_t service_uid = 0;
  common::clock::Duration poll_every = 200ms;
  // Replaces the verb's finish time (tests).
  std::optional<common::clock::Duration> finish_within;
  // False: the request is placed at once, beside one of this process's that waits for its
  // answer (the exit's call-off of a pairing, which has no time to wait its turn).
  bool waits_turn = true;
  // Called once the request is in the service's folder.
  std::function<void()> placed;
  // Where not empty, the request's name begins with it and a dash (a run's key: 0-9, a-f and
  // dashes; or a word of 0-9, a-z and dashes), so that the request, and what the service
  // answered, can be found by it after the program that asked has gone (waiting_request).
  // Such a request is taken out with its answer once that has ended, or can end no more (past
  // its finish time or its cap, or unreadable): left there, a later start would take up a
  // request that is over.
  std::string name_prefix;
  // Where set, a named request and its answer stay in the service's folder after the answer's
  // end, until the asker takes them out (take_out) once it has put that end where it keeps it:
  // a program killed in between leaves the end for the next start to read.
  bool kept_until_taken_out = false;

  // Blocks until the terminal answer line ("done", "error" or "authorized"), returned
  // parsed; every non-empty answer line goes to `progress` first. An answer whose first
  // kAnswerCap bytes hold no terminal line is refused in words.
  common::Result<common::json::Value, Failure> ask(Verb verb, const std::optional<common::json::Value>& args,
                                                       const ProgressFn& progress, const CaughtUpFn& caught_up = {}) const;
  // As ask, for the request `id` (its name without ".json") already in the service's folder,
  // placed by a run of this program that went before its answer (waiting_request): nothing is
  // asked again, its answer is awaited and read as ask reads one.
  common::Result<common::json::Value, Failure> follow(Verb verb, std::string_view id, const ProgressFn& progress,
                                                          const CaughtUpFn& caught_up = {}) const;

 private:
  common::Result<common::json::Value, Failure> answer_to(Verb verb, int folder, const std::string& id,
                                                             std::unique_lock<std::mutex>& lock, bool take_out,
                                                             const ProgressFn& progress, const CaughtUpFn& caught_up) const;
};

// Why a request could not be put in the request folder under `root` now, in words the page
// shows as they are (the data root's own problem first); none when it could. Asked with this
// thread's own rights, as the request is written.
std::optional<std::string> request_problem(const std::filesystem::path& root);

// The newest request whose name begins with `prefix` (as Seam::name_prefix) still in the
// service's folder, written by the user `asker`, as its name without ".json": asked by a run of
// this program that went before its end was taken out (its answer may have ended since, or
// before). None where there is none, or the folder cannot be looked into.
std::optional<std::string> waiting_request(const std::filesystem::path& root, std::string_view prefix,
                                           std::uint32_t asker);

// "<pid>-<wall ns>-<counter>" in lower-case hexadecimal.
std::string next_request_id();

// Takes the requests whose name begins with `prefix` (as Seam::name_prefix) out of the
// service's folder, with their answers: their asker has kept how they ended. A failure says why
// the folder could not be looked into.
common::Status<std::string> take_out(const std::filesystem::path& root, std::string_view prefix);

}  // namespace seam

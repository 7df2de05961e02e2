// Agent operations (join, leave, issue report, reboot, dismiss reboot) carried out by the
// management service: each run is one seam request on its own thread, its answer lines
// forwarded to the page as "vellmar://agent-cli" events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "host/host.h"
#include "seam/seam.h"

namespace agent_cli {

inline constexpr std::string_view kEventName = "vellmar://agent-cli";

// The most often the page hears of one kind of answer line ("phrase", "status", any other):
// a service that writes lines faster than this has the latest of each kind forwarded at this
// pace, never one event per line. The answer's last line always goes, after what was held.
inline constexpr common::clock::Duration kLinePace = std::chrono::milliseconds(100);

// How long a report's staged files may still be read by the service, counted from when the
// report took them: the longest a report run lasts (its answer awaited, then finished), and
// as much again for runs queued behind others at the seam and for a wall clock that is set.
common::clock::Duration report_files_kept();

// The kind of a failure that asked nothing of the service: the page words it as a run that
// could not be started, which may be tried again, rather than one that did not finish.
inline constexpr std::string_view kNotAsked = "not-asked";

// The output line that ends a run the seam failed: {"event":"error","value":<text>}, with
// "kind" kNotAsked where nothing reached the service.
common::json::Value failure_line(const seam::Failure& failure);

struct SeamRun {
  bool cancel_requested = false;
  // A pairing's cancel is in the service's folder: one asked by the page may wait its turn
  // behind a request waiting for its answer, and is not there yet.
  bool cancel_placed = false;
  seam::Verb verb = seam::Verb::Pair;
  // The staged files a report names: the service takes them while the run lasts.
  std::set<std::string> attachments;
  // The mode the page asked for, and the latest "phrase" and "status" lines of its answer: what
  // a page that comes back while the run goes on needs to take it up where it stands.
  std::string mode;
  std::string phrase;
  std::string status;
  // The page's own name for what it asked (a report's key), whose outcome is kept: empty, none.
  std::string key;
};

struct AgentCliEvent {
  std::string run;
  std::string stream;  // "stdout" or "exit"
  std::optional<std::string> line;
  std::optional<std::int32_t> code;
  common::json::Value to_json() const;
};

// The application's runs. Run threads share its state, so they may outlive the handle.
class Runs {
 public:
  Runs();
  struct State {
    std::mutex mu;
    std::map<std::string, SeamRun> table;
    std::atomic<std::uint64_t> next{0};
    // The run threads that have not ended yet (a run leaves the table just before its end is
    // told, its thread just after): at most kRunsAtOnce.
    std::size_t threads = 0;
    // Builds the seam of every request: the data root, 20 s and the superuser.
    std::function<seam::Seam()> make_seam;
    // What became of the runs started under a key, by key, the last kOutcomesKept of them and
    // every one still running: {"event":"running"} until the run ends, then its answer's last
    // line. A page that went while it asked learns from here how its request ended, rather
    // than ask again; a key still running is never let go, or it would be asked again.
    std::map<std::string, common::json::Value, std::less<>> outcomes;
    std::deque<std::string> outcome_order;
    // Pairing cancels sent and not yet answered (or failed): an exit waits for them.
    int cancels = 0;
    std::condition_variable cancels_settled;
    // The last run of the restart prompt (a restart of the machine, or its dismissal) that
    // ended, and the last leave of the site, each as in_flight lists it with its end, under
    // "restart" and "leave": the page that asked may have gone before it, and the one that comes back
    // shows how it ended rather than count down to a restart, or offer a leave, again. Let
    // go once the page has shown it (a prompt closed or asked anew, a leave's dialog closed),
    // or the same is asked again.
    std::map<std::string, common::json::Value, std::less<>> ended;
  };
  static constexpr std::size_t kOutcomesKept = 32;
  // The runs carried out at once; a start beyond is refused in words. Fewer than the outcomes
  // kept, so that a new key always finds an ended one to take the place of.
  static constexpr std::size_t kRunsAtOnce = 16;
  // How long the exit waits for its call-off of a pairing to be in the service's folder.
  static constexpr common::clock::Duration kCallOffWithin = std::chrono::seconds(2);
  std::shared_ptr<State> state;
};

common::Result<std::optional<std::string>, std::string> vetted_server(std::string_view mode,
                                                                     const std::optional<std::string>& server);

// A JSON null payload or server counts as absent. `key`: the page's name for the request
// (a report's key), under which its outcome is kept; a key whose run is still going is not
// started again.
common::Result<std::string, std::string> start(std::shared_ptr<host::Host> app, Runs& runs, std::string_view mode,
                                               std::optional<common::json::Value> payload,
                                               std::optional<std::string> server,
                                               std::optional<std::string> key = std::nullopt);
// What became of the run started under `key` (see Runs::State::outcomes); none when no run
// that is remembered was started under it.
std::optional<common::json::Value> outcome(Runs& runs, std::string_view key);
common::Result<bool, std::string> cancel(Runs& runs, std::string_view run);
// A leave's request is named by this word in the service's folder: one that an earlier run of
// this program left there (killed, or ended, before its answer) is found by it.
inline constexpr std::string_view kLeavePrefix = "leave";
// At start: a leave an earlier run of this program asked that still waits in the service's
// folder is carried on as a run of this one (its answer awaited, nothing asked again), which a
// page lists and takes up as any leave under way. The run's id, where there was one.
std::optional<std::string> take_up(std::shared_ptr<host::Host> app, Runs& runs);
// A report's send asked under `key` by a run of this program that went before its end was
// taken out (report_send_settled): its request still in the service's folder is carried on as
// a run of this one under that key (its answer awaited, or read where it has ended; nothing
// asked again), whose end `outcome` tells. True where the send is followed now (or was already
// by this program); false where no request of it is there.
common::Result<bool, std::string> follow_send(std::shared_ptr<host::Host> app, Runs& runs, std::string_view key);
// The program is ending, and with it every page that could take its runs up: a pairing is
// called off (its phrase would wait for an approval no page shows), and so is one whose cancel
// the page asked for that is not in the service's folder yet (it waits its turn); other runs
// carried out by the service are left to it. The call-off does not wait its turn behind a
// request waiting for its answer, and the exit waits for it to be in the service's folder, at
// most kCallOffWithin (a call-off that is not there then is logged); its answer is not awaited.
void cancel_all(Runs& runs);
// Waits until every pairing cancel sent so far has its answer or has failed, at most `bound`:
// whether they all had. The exit waits here, so that a cancel under way reaches the service.
bool settle_cancels(Runs& runs, common::clock::Duration bound);
// The runs going on now (a pairing called off is not), oldest first, each as {"run", "mode", "lines"}: the latest phrase and
// status lines it answered, in the order they came. A page that comes back takes them up. The
// last run of the restart prompt and the last leave that ended are listed too, until they are
// let go (forget_restart, seen), with the answer's last line as their lines and the exit code
// as "code".
common::json::Value in_flight(Runs& runs);
// The restart prompt was closed or asked anew: how the last restart or its dismissal ended is
// no longer shown.
void forget_restart(Runs& runs);
// The page has shown how the run ended: where it is the end kept for pages that come back,
// it is let go. Whether it was.
bool seen(Runs& runs, std::string_view run);
// The staged files named by the reports being sent now.
std::set<std::string> attachments_in_flight(Runs& runs);
void emit(host::Host& app, const AgentCliEvent& event);

}  // namespace agent_cli

#include "agent_cli/agent_cli.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "applog/applog.h"
#include "common/clock.h"
#include "common/text.h"
#include "issue_attachments/issue_attachments.h"
#include "paths/paths.h"
#include "sys/proc.h"

namespace agent_cli {

namespace json = common::json;
using common::format;

namespace {

enum class Payload { Absent, Required };
enum class Server { Absent, Optional };

struct Mode {
  const char* name;
  seam::Verb verb;
  Payload payload;
  Server server;
};

constexpr Mode kModes[] = {
    {"join", seam::Verb::Pair, Payload::Absent, Server::Optional},
    {"leave", seam::Verb::Leave, Payload::Absent, Server::Absent},
    {"report-issue", seam::Verb::ReportIssue, Payload::Required, Server::Absent},
    {"reboot-now", seam::Verb::Reboot, Payload::Absent, Server::Absent},
    {"dismiss-reboot", seam::Verb::DismissReboot, Payload::Absent, Server::Absent},
};

const Mode* find_mode(std::string_view name) {
  for (const auto& m : kModes)
    if (name == m.name) return &m;
  return nullptr;
}

// The ids a report's payload lists under "screenshots" and "videos".
std::set<std::string> attachments_named(const std::optional<json::Value>& payload) {
  std::set<std::string> out;
  if (!payload || !payload->is_object()) return out;
  for (const char* key : {"screenshots", "videos"}) {
    const json::Value* list = payload->get(key);
    if (!list || !list->is_array()) continue;
    for (const auto& id : list->as_array())
      if (id.is_string()) out.insert(id.as_string());
  }
  return out;
}

// An answer's lines on their way to the page. The page reads the latest "status" and the
// latest "phrase"; lines of other kinds it passes over. So each kind holds its latest line
// until the pace allows the next event, and the end of the answer goes at once, after what
// is held: what is sent, and what waits in the shell for the page, follows the pace rather
// than how fast the service writes.
class PacedLines {
 public:
  explicit PacedLines(std::function<void(std::string)> send) : send_(std::move(send)) {}

  void line(std::string_view text, const json::Value* parsed) {
    Kind k = kind_of(parsed);
    if (k == Kind::End) {
      flush();
      send_(std::string(text));
      return;
    }
    Held& slot = held_[static_cast<std::size_t>(k)];
    slot.text.assign(text);
    slot.order = ++order_;
    slot.set = true;
    if (clock_.now() >= next_) flush();
  }
  // Every line there is now has been seen: what is held goes when the pace allows.
  void caught_up() {
    if (clock_.now() >= next_) flush();
  }
  // What is held goes now, in the order its lines came.
  void flush() {
    bool sent = false;
    for (;;) {
      Held* first = nullptr;
      for (auto& h : held_)
        if (h.set && (!first || h.order < first->order)) first = &h;
      if (!first) break;
      first->set = false;
      sent = true;
      send_(std::move(first->text));
      first->text.clear();
    }
    if (sent) next_ = clock_.now() + kLinePace;
  }

 private:
  enum class Kind { Phrase, Status, Other, End };
  static Kind kind_of(const json::Value* parsed) {
    if (!parsed) return Kind::Other;
    if (seam::is_terminal(*parsed)) return Kind::End;
    const json::Value* event = parsed->is_object() ? parsed->get("event") : nullptr;
    if (event && event->is_string()) {
      if (event->as_string() == "phrase") return Kind::Phrase;
      if (event->as_string() == "status") return Kind::Status;
    }
    return Kind::Other;
  }
  struct Held {
    std::string text;
    std::uint64_t order = 0;
    bool set = false;
  };
  std::function<void(std::string)> send_;
  const common::clock::Clock& clock_ = common::clock::system();
  Held held_[3];
  std::uint64_t order_ = 0;
  common::clock::Instant next_{};
};

// Whether a run started under `key` is still going (the state's lock held).
bool running(const Runs::State& state, std::string_view key) {
  auto kept = state.outcomes.find(key);
  const json::Value* event = kept != state.outcomes.end() ? kept->second.get("event") : nullptr;
  return event && event->is_string() && event->as_string() == "running";
}

// Where a run's end is kept for a page that comes back after it ("restart", "leave"); empty:
// nowhere. A restart and its dismissal share one: the prompt shows the last of them.
std::string_view ended_slot(seam::Verb verb) {
  if (verb == seam::Verb::Reboot || verb == seam::Verb::DismissReboot) return "restart";
  if (verb == seam::Verb::Leave) return "leave";
  return {};
}

}  // namespace

json::Value failure_line(const seam::Failure& failure) {
  json::Value line = json::Value::object().set("event", "error").set("value", failure.text);
  if (!failure.asked) line.set("kind", std::string(kNotAsked));
  return line;
}

namespace {

// `waiting`: the name of a request an earlier run of this program left in the service's
// folder, whose answer the run awaits rather than ask again.
void carry_run(std::shared_ptr<host::Host> app, std::shared_ptr<Runs::State> state, std::string id,
               std::optional<json::Value> args, seam::Verb verb, std::string key, std::string waiting) {
  sys::proc::name_thread("vellmar-seam");
  auto label = [&] { return format("the agent run {} failed", id); };
  int code = 1;
  // The answer's last line, for the outcome kept under the run's key.
  json::Value last = failure_line(seam::Failure{"the run ended without an answer", true});
  applog::guard(label, [&] {
    seam::Seam s = state->make_seam();
    // A keyed request is found by its key in the service's folder: a program started after
    // this one ended (killed while the service worked on it) learns there how it ended.
    s.name_prefix = verb == seam::Verb::Leave ? std::string(kLeavePrefix) : key;
    // A report's end is kept by its page in the data folder: until then the service's folder
    // keeps it too (the page takes it out, report_send_settled).
    s.kept_until_taken_out = !key.empty();
    // The report takes its files now: a sweep of another program on this data folder (or of
    // this one started again) keeps them for as long as this run may still be sending them.
    issue_attachments::date_now(s.root / "ipc" / "issue-attachments", attachments_named(args));
    PacedLines lines([&](std::string line) { emit(*app, AgentCliEvent{id, "stdout", std::move(line), std::nullopt}); });
    auto keep = [&](std::string_view line, const json::Value* parsed) {
      const json::Value* event = parsed && parsed->is_object() ? parsed->get("event") : nullptr;
      if (!event || !event->is_string() || (event->as_string() != "phrase" && event->as_string() != "status")) return;
      std::lock_guard lock(state->mu);
      auto it = state->table.find(id);
      if (it == state->table.end()) return;
      // Both kept, the later one last: a phrase answers the request, a status after it says more.
      std::string& slot = event->as_string() == "phrase" ? it->second.phrase : it->second.status;
      slot.assign(line);
      if (event->as_string() == "phrase") it->second.status.clear();
    };
    auto each = [&](std::string_view line, const json::Value* parsed) {
      keep(line, parsed);
      lines.line(line, parsed);
    };
    auto answer = waiting.empty() ? s.ask(verb, args, each, [&] { lines.caught_up(); })
                                  : s.follow(verb, waiting, each, [&] { lines.caught_up(); });
    lines.flush();
    if (!answer) {
      applog::warn(format("the vellmar service did not carry out {}: {}", seam::wire_name(verb), answer.error().text));
      last = failure_line(answer.error());
      emit(*app, AgentCliEvent{id, "stdout", json::write(last), std::nullopt});
    } else {
      last = *answer;
      const json::Value* event = answer->get("event");
      code = event && event->is_string() && event->as_string() == "error" ? 1 : 0;
    }
  });
  applog::guard(label, [&] {
    {
      std::lock_guard lock(state->mu);
      if (auto run = state->table.find(id); run != state->table.end()) {
        if (std::string_view slot = ended_slot(run->second.verb); !slot.empty())
          state->ended[std::string(slot)] = json::Value::object()
                                     .set("run", id)
                                     .set("mode", run->second.mode)
                                     .set("lines", json::Value::array().push(json::Value(json::write(last))))
                                     .set("code", static_cast<long long>(code));
        if (auto kept = state->outcomes.find(run->second.key); !run->second.key.empty() && kept != state->outcomes.end())
          kept->second = std::move(last);
        state->table.erase(run);
      }
    }
    emit(*app, AgentCliEvent{id, "exit", std::nullopt, code});
  });
  std::lock_guard lock(state->mu);
  --state->threads;
}

// Told once the call-off is in the service's folder, or will never be.
struct Placed {
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  void settle() {
    {
      std::lock_guard lock(mu);
      settled = true;
    }
    cv.notify_all();
  }
};

// `told`, where the caller waits for the call-off to reach the service: it then does not
// wait its turn at the seam either. `run`: the pairing, whose cancel is marked placed once
// it is in the service's folder.
void send_cancel(std::shared_ptr<Runs::State> state, std::string run, std::shared_ptr<Placed> told) {
  struct Settled {
    Runs::State& state;
    ~Settled() {
      std::lock_guard lock(state.mu);
      --state.cancels;
      state.cancels_settled.notify_all();
    }
  } settled{*state};
  sys::proc::name_thread("vellmar-cancel");
  applog::guard([] { return std::string("could not cancel the pairing"); }, [&] {
    seam::Seam s = state->make_seam();
    s.waits_turn = !told;
    s.placed = [&] {
      {
        std::lock_guard lock(state->mu);
        if (auto it = state->table.find(run); it != state->table.end()) it->second.cancel_placed = true;
      }
      if (told) told->settle();
    };
    auto answer = s.ask(seam::Verb::CancelPair, std::nullopt, nullptr);
    // Failed before it was placed: said below, as any cancel that failed.
    if (told) told->settle();
    if (!answer) {
      applog::warn(format("could not cancel the pairing: {}", answer.error().text));
      return;
    }
    const json::Value* event = answer->get("event");
    if (event && event->is_string() && event->as_string() == "error") {
      const json::Value* value = answer->get("value");
      applog::warn(format("could not cancel the pairing: {}",
                          value && value->is_string() ? value->as_string() : "the vellmar service refused the request"));
      return;
    }
    applog::info("pairing cancelled");
  });
}

}  // namespace

Runs::Runs() : state(std::make_shared<State>()) {
  state->make_seam = [] {
    seam::Seam s;
    s.root = paths::data_root();
    return s;
  };
}

json::Value AgentCliEvent::to_json() const {
  return json::Value::object()
      .set("run", run)
      .set("stream", stream)
      .set("line", line ? json::Value(*line) : json::Value())
      .set("code", code ? json::Value(static_cast<long long>(*code)) : json::Value());
}

void emit(host::Host& app, const AgentCliEvent& event) {
  auto sent = app.emit(kEventName, event.to_json());
  if (!sent) applog::warn(format("could not forward an agent helper event: {}", sent.error()));
}

common::Result<std::optional<std::string>, std::string> vetted_server(std::string_view mode,
                                                                     const std::optional<std::string>& server) {
  const Mode* m = find_mode(mode);
  if (!server) return std::optional<std::string>();
  if (m && m->server == Server::Optional) {
    if (*server == "prod" || *server == "dev") return server;
    return common::err(format("unknown server: {}", *server));
  }
  return common::err(format("the {} mode takes no server", mode));
}

namespace {
common::Result<std::string, std::string> begin(std::shared_ptr<host::Host> app, Runs& runs, const Mode& mode,
                                               std::optional<json::Value> args, std::optional<std::string> key,
                                               const std::string& waiting);
}  // namespace

common::Result<std::string, std::string> start(std::shared_ptr<host::Host> app, Runs& runs, std::string_view mode,
                                               std::optional<json::Value> payload, std::optional<std::string> server,
                                               std::optional<std::string> key) {
  if (payload && payload->is_null()) payload.reset();
  const Mode* m = find_mode(mode);
  if (!m) return common::err(format("unknown agent mode: {}", mode));
  auto vetted = vetted_server(mode, server);
  if (!vetted) return common::err(vetted.error());
  if (m->payload == Payload::Required && !payload) return common::err(std::string("a feedback report needs a payload"));
  // The payload becomes the request's members; anything but an object has none to give.
  if (m->payload == Payload::Required && !payload->is_object())
    return common::err(std::string("a feedback report's payload must be a JSON object"));
  if (m->payload == Payload::Absent && payload) return common::err(format("the {} mode takes no payload", mode));

  std::optional<json::Value> args;
  if (m->payload == Payload::Required) args = *payload;
  if (*vetted) args = json::Value::object().set("server", **vetted);

  if (key && (key->empty() || key->size() > 64 || key->find_first_not_of("0123456789abcdef-") != std::string::npos))
    return common::err(format("{} is not a request's key (at most 64 of 0-9, a-f and dashes)", json::write(json::Value(*key))));

  // A leave an earlier run of this program asked (killed, or ended, before its answer) that
  // still waits in the service's folder is taken up, not asked again.
  std::string waiting;
  if (m->verb == seam::Verb::Leave)
    waiting = seam::waiting_request(runs.state->make_seam().root, kLeavePrefix, static_cast<std::uint32_t>(::getuid())).value_or("");
  return begin(std::move(app), runs, *m, std::move(args), std::move(key), waiting);
}

namespace {

// Registers the run and starts its thread: `waiting`, where not empty, names the request in
// the service's folder whose answer it awaits, rather than ask.
common::Result<std::string, std::string> begin(std::shared_ptr<host::Host> app, Runs& runs, const Mode& mode,
                                               std::optional<json::Value> args, std::optional<std::string> key,
                                               const std::string& waiting) {
  const Mode* m = &mode;
  auto state = runs.state;
  std::string id;
  {
    std::lock_guard lock(state->mu);
    if (key && running(*state, *key))
      return common::err(std::string("this request is being carried out already; it is not asked twice"));
    // One machine leaves its site once: a second page (or one that came back) takes the leave
    // under way up rather than ask for another beside it.
    if (m->verb == seam::Verb::Leave &&
        std::any_of(state->table.begin(), state->table.end(), [](const auto& r) { return r.second.verb == seam::Verb::Leave; }))
      return common::err(std::string("this machine is leaving its site already; the leave is not asked twice"));
    if (state->threads >= Runs::kRunsAtOnce)
      return common::err(format("vellmar is carrying out {} requests to the vellmar service already; this one was not "
                                "asked — try again once one of them has ended",
                                Runs::kRunsAtOnce));
    id = format("{}-{}", m->name, state->next.fetch_add(1));
    if (key) {
      if (!state->outcomes.count(*key)) {
        state->outcome_order.push_back(*key);
        // The oldest key that has ended makes room; one still running never goes (there are
        // fewer runs at once than keys kept, so one has ended).
        if (state->outcome_order.size() > Runs::kOutcomesKept) {
          auto old = std::find_if(state->outcome_order.begin(), state->outcome_order.end(),
                                  [&](const std::string& k) { return !running(*state, k); });
          if (old != state->outcome_order.end()) {
            state->outcomes.erase(*old);
            state->outcome_order.erase(old);
          }
        }
      }
      state->outcomes[*key] = json::Value::object().set("event", "running");
    }
    if (std::string_view slot = ended_slot(m->verb); !slot.empty()) state->ended.erase(std::string(slot));
    state->table[id] = SeamRun{false, false, m->verb, attachments_named(args), m->name, {}, {}, key.value_or("")};
    ++state->threads;
  }
  try {
    std::thread(carry_run, app, state, id, std::move(args), m->verb, key.value_or(""), waiting).detach();
  } catch (const std::system_error& ex) {
    std::lock_guard lock(state->mu);
    state->table.erase(id);
    --state->threads;
    if (key) state->outcomes[*key] = failure_line(seam::Failure{"the run could not be started", false});
    return common::err(format("could not ask the vellmar service: {}", ex.code().message()));
  }
  if (!waiting.empty()) applog::info(format("taking up the {} asked before vellmar last stopped ({})", seam::wire_name(m->verb), waiting));
  return id;
}

}  // namespace

common::Result<bool, std::string> follow_send(std::shared_ptr<host::Host> app, Runs& runs, std::string_view key) {
  if (key.empty() || key.size() > 64 || key.find_first_not_of("0123456789abcdef-") != std::string_view::npos)
    return common::err(format("{} is not a request's key (at most 64 of 0-9, a-f and dashes)", json::write(json::Value(key))));
  {
    std::lock_guard lock(runs.state->mu);
    if (running(*runs.state, key)) return true;
  }
  auto waiting = seam::waiting_request(runs.state->make_seam().root, key, static_cast<std::uint32_t>(::getuid()));
  if (!waiting) return false;
  auto run = begin(std::move(app), runs, *find_mode("report-issue"), std::nullopt, std::string(key), *waiting);
  if (!run) return common::err(run.error());
  return true;
}

std::optional<std::string> take_up(std::shared_ptr<host::Host> app, Runs& runs) {
  if (!seam::waiting_request(runs.state->make_seam().root, kLeavePrefix, static_cast<std::uint32_t>(::getuid())))
    return std::nullopt;
  auto run = start(std::move(app), runs, "leave", std::nullopt, std::nullopt);
  if (!run) {
    applog::warn(format("could not take up the leave asked before vellmar last stopped: {}", run.error()));
    return std::nullopt;
  }
  return *run;
}

common::Result<bool, std::string> cancel(Runs& runs, std::string_view run) {
  auto state = runs.state;
  {
    std::lock_guard lock(state->mu);
    auto it = state->table.find(std::string(run));
    if (it == state->table.end() || it->second.verb != seam::Verb::Pair || it->second.cancel_requested) return false;
    it->second.cancel_requested = true;
    ++state->cancels;
  }
  try {
    std::thread(send_cancel, state, std::string(run), nullptr).detach();
  } catch (const std::system_error& ex) {
    std::lock_guard lock(state->mu);
    --state->cancels;
    state->cancels_settled.notify_all();
    return common::err(format("could not cancel the pairing: {}", ex.code().message()));
  }
  return true;
}

bool settle_cancels(Runs& runs, common::clock::Duration bound) {
  auto& state = *runs.state;
  std::unique_lock lock(state.mu);
  return state.cancels_settled.wait_for(lock, bound, [&] { return state.cancels == 0; });
}

void cancel_all(Runs& runs) {
  auto state = runs.state;
  std::vector<std::pair<std::string, std::shared_ptr<Placed>>> calls;
  {
    std::lock_guard lock(state->mu);
    // A cancel the page asked for that still waits its turn would die with the program: it
    // goes now, beside it.
    for (auto& [id, run] : state->table)
      if (run.verb == seam::Verb::Pair && !run.cancel_placed) {
        run.cancel_requested = true;
        ++state->cancels;
        calls.emplace_back(id, std::make_shared<Placed>());
      }
  }
  for (auto& [id, told] : calls) {
    try {
      std::thread(send_cancel, state, id, told).detach();
    } catch (const std::system_error& ex) {
      applog::warn(format("could not cancel the pairing: {}", ex.code().message()));
      {
        std::lock_guard lock(state->mu);
        --state->cancels;
      }
      state->cancels_settled.notify_all();
      told->settle();
    }
  }
  const auto until = std::chrono::steady_clock::now() + Runs::kCallOffWithin;
  for (auto& [id, told] : calls) {
    std::unique_lock lock(told->mu);
    if (!told->cv.wait_until(lock, until, [&] { return told->settled; }))
      applog::warn(format("could not cancel the pairing before vellmar exited: its request was not in the vellmar "
                          "service's folder within {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(Runs::kCallOffWithin).count()));
  }
}

json::Value in_flight(Runs& runs) {
  struct Taken {
    std::uint64_t n;
    json::Value run;
  };
  std::vector<Taken> out;
  {
    std::lock_guard lock(runs.state->mu);
    for (const auto& [id, run] : runs.state->table) {
      // A pairing called off is ending: nothing to take up.
      if (run.cancel_requested) continue;
      json::Value lines = json::Value::array();
      for (const std::string* line : {&run.phrase, &run.status})
        if (!line->empty()) lines.push(json::Value(*line));
      // The id's number says which run came first ("join-12" after "join-3").
      std::uint64_t n = std::strtoull(id.substr(id.rfind('-') + 1).c_str(), nullptr, 10);
      out.push_back({n, json::Value::object().set("run", id).set("mode", run.mode).set("lines", std::move(lines))});
    }
    for (const auto& [slot, ended] : runs.state->ended) {
      const std::string& id = ended.get("run")->as_string();
      out.push_back({std::strtoull(id.substr(id.rfind('-') + 1).c_str(), nullptr, 10), ended});
    }
  }
  std::sort(out.begin(), out.end(), [](const Taken& a, const Taken& b) { return a.n < b.n; });
  json::Value list = json::Value::array();
  for (auto& t : out) list.push(std::move(t.run));
  return list;
}

void forget_restart(Runs& runs) {
  std::lock_guard lock(runs.state->mu);
  runs.state->ended.erase("restart");
}

bool seen(Runs& runs, std::string_view run) {
  std::lock_guard lock(runs.state->mu);
  auto& ended = runs.state->ended;
  auto it = std::find_if(ended.begin(), ended.end(), [&](const auto& e) { return e.second.get("run")->as_string() == run; });
  if (it == ended.end()) return false;
  ended.erase(it);
  return true;
}

std::optional<json::Value> outcome(Runs& runs, std::string_view key) {
  std::lock_guard lock(runs.state->mu);
  auto kept = runs.state->outcomes.find(key);
  if (kept == runs.state->outcomes.end()) return std::nullopt;
  return kept->second;
}

common::clock::Duration report_files_kept() {
  const common::clock::Duration longest = seam::Seam{}.answer_within + seam::finish_time(seam::Verb::ReportIssue);
  return 2 * longest;
}

std::set<std::string> attachments_in_flight(Runs& runs) {
  std::set<std::string> out;
  std::lock_guard lock(runs.state->mu);
  for (const auto& [id, run] : runs.state->table) out.insert(run.attachments.begin(), run.attachments.end());
  return out;
}

}  // namespace agent_cli

// What the kill and restart tests in the real window run beside: a stand-in for the management
// service that starts every entry as a process group of its own and then, every 50 ms, takes
// the program's lock to act on app_states.json as the real one does — a RUNNING record whose
// pid died is a crash, relaunched; a dead pid whose record says RESTARTING is started again
// (unless its starts are held); one that says QUEUED is started; KILLED is left alone. Either
// way the old record is dropped and the new instance's written. Also what such tests read in
// the page and in /proc.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_page.h"
#include "json_io/json_io.h"
#include "support.h"

namespace testsupport {

using namespace std::chrono_literals;

inline const std::string kToasts =
    R"([...document.querySelectorAll('[data-testid="toast"]')].map((t) => t.dataset.kind + ': ' + t.textContent))";

// A launcher of `program` (started, not exec'd, and waited for) that, at TERM, copies the states
// document as it stands then to `<name>.at-term` beside it and ends: what the service would
// find the moment the launcher dies.
inline void write_launcher(const std::filesystem::path& kiosk, const std::string& name, const std::string& program,
                           const std::filesystem::path& states) {
  write_script(kiosk / (name + ".sh"), "trap 'cp \"" + states.native() + "\" \"" + (kiosk / (name + ".at-term")).native() +
                                           "\"; exit 143' TERM\n" + program + " &\nwait");
}

// The status that the launcher's copy of the states gives the pid.
inline std::string status_at_term(const std::filesystem::path& kiosk, const std::string& name, pid_t pid) {
  auto doc = common::json::parse(read_file(kiosk / (name + ".at-term")));
  if (!doc.ok()) return "no copy";
  const auto* record = doc->get(std::to_string(pid));
  const auto* status = record ? record->get("status") : nullptr;
  return status && status->is_string() ? status->as_string() : "no record";
}

// Waits in the page until the expression answers something (for up to a minute); answers it.
inline std::string wait_for(Page& page, const std::string& expression) {
  return page.script("for (let i = 0; i < 600; i++) { const v = " + expression +
                     "; if (v) return v; await new Promise((r) => setTimeout(r, 100)); } return null;");
}

// Selects the process's row, waits until its pane shows `shown`, presses its action ("kill",
// "restart") once it is offered and confirms it: "confirmed", or what stood in the way.
inline std::string press(Page& page, const std::string& id, const std::string& action, const std::string& shown) {
  page.script("document.querySelector('[data-process-id=\"" + id + "\"]').click(); return 1;");
  page.until(R"(return document.querySelector('[data-testid="detail-status"]')?.textContent;)", "\"" + shown + "\"");
  return page.script(R"(
    const button = [...document.querySelectorAll('[data-testid="detail-header"] button')].find((b) => b.textContent.includes(')" +
                     action + R"( process'));
    for (let i = 0; i < 600 && button.disabled; i++) await new Promise((r) => setTimeout(r, 100));
    button.click();
    for (let i = 0; i < 600 && !document.querySelector('[data-testid="confirm-dialog"]'); i++) await new Promise((r) => setTimeout(r, 100));
    const confirm = [...document.querySelectorAll('[data-testid="confirm-dialog"] button')].find((b) => b.textContent.trim() === ')" +
                     action + R"(');
    if (!confirm) return 'no confirmation';
    confirm.click();
    return 'confirmed';)");
}

// How many processes run the program at `path` (as an interpreter's script or by itself): a
// process forked by one of them and not yet running its own program (a shell's child on its
// way to `sleep`) is the same one.
inline int running(const std::string& path) {
  auto runs = [&](const std::string& pid) {
    try {
      return read_file("/proc/" + pid + "/cmdline").find(path) != std::string::npos && !ended(std::stoi(pid));
    } catch (...) {
      return false;
    }
  };
  auto parent = [](const std::string& pid) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    const auto end = stat.rfind(')');
    std::string ppid;
    if (end != std::string::npos && end + 4 < stat.size()) ppid = stat.substr(end + 4, stat.find(' ', end + 4) - (end + 4));
    return ppid;
  };
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || !runs(pid)) continue;
    const std::string ppid = parent(pid);
    if (ppid.empty() || !runs(ppid)) ++n;
  }
  return n;
}

class StandInService {
 public:
  StandInService(std::filesystem::path states, std::map<std::string, std::string> programs)
      : states_(std::move(states)), programs_(std::move(programs)) {
    common::json::Value doc = common::json::Value::object();
    for (const auto& [id, program] : programs_) doc.set(std::to_string(start(id)), record(id, "RUNNING"));
    EXPECT_TRUE(json_io::write_json(states_, doc).ok());
    thread_ = std::thread([this] {
      while (!stop_) {
        pass();
        ++passes;
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~StandInService() {
    stop_ = true;
    thread_.join();
  }

  // The entry's instance the service started last.
  pid_t pid_of(const std::string& id) {
    std::lock_guard lock(mu_);
    return current_[id];
  }
  // How many instances of the entry the service started after its first.
  int starts_of(const std::string& id) {
    std::lock_guard lock(mu_);
    return starts_[id];
  }
  // What the record of a pid said when the service first saw that pid dead.
  std::string status_at_death(pid_t pid) {
    std::lock_guard lock(mu_);
    return at_death_.count(pid) ? at_death_[pid] : "not seen dead";
  }
  // Whether the starts that RESTARTING records ask for wait (the service busy elsewhere).
  void hold_restarts(bool held) { held_ = held; }
  // The service starts the entry anew at once, as for a change of its launch mode: its
  // records are dropped and the new instance's written, on the service's own thread (a child
  // started from a thread that ends would end with it).
  void replace(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      to_replace_.push_back(id);
    }
    const int asked = ++replace_asked_;
    while (replace_done_ < asked) std::this_thread::sleep_for(5ms);
  }
  // The service writes a status onto the record of the entry's instance.
  void mark(const std::string& id, const std::string& status) {
    const std::string key = std::to_string(pid_of(id));
    act([&](const common::json::Value& doc) {
      common::json::Value next = common::json::Value::object();
      for (const auto& [k, record] : doc.as_object()) {
        if (k != key) {
          next.set(k, record);
          continue;
        }
        common::json::Value changed = common::json::Value::object();
        for (const auto& [member, value] : record.as_object()) changed.set(member, member == "status" ? common::json::Value(status) : value);
        next.set(k, changed);
      }
      return next;
    });
  }
  std::atomic<int> passes{0}, relaunched{0}, started{0}, recreated{0};

 private:
  common::json::Value record(const std::string& id, const char* status) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return common::json::Value::object().set("id", id).set("status", std::string(status)).set("timestamp", static_cast<std::int64_t>(now.count()));
  }
  pid_t start(const std::string& id) {
    auto child = std::make_unique<Child>(std::vector<std::string>{programs_[id]});
    pid_t pid = child->pid();
    std::lock_guard lock(mu_);
    if (current_.count(id)) ++starts_[id];
    instances_.push_back(std::move(child));
    current_[id] = pid;
    return pid;
  }
  // Writes what `change` makes of the document, over what it was made from: another writer
  // meanwhile, and it is made again of the fresh document.
  template <class Change>
  void act(Change&& change) {
    for (int tries = 0; tries < 50; ++tries) {
      auto read = json_io::read_json(states_);
      if (!read.ok() || !read->is_object()) continue;
      if (json_io::write_json(states_, change(*read), {}, &*read).ok()) return;
    }
    ADD_FAILURE() << "the stand-in service could not write " << states_;
  }
  void replace_now(const std::string& id) {
    const pid_t pid = start(id);
    std::set<std::string> gone;
    act([&](const common::json::Value& doc) {
      common::json::Value next = common::json::Value::object();
      gone.clear();
      for (const auto& [key, value] : doc.as_object()) {
        const auto* of = value.get("id");
        if (of && of->is_string() && of->as_string() == id) gone.insert(key);
        else next.set(key, value);
      }
      next.set(std::to_string(pid), record(id, "RUNNING"));
      return next;
    });
    std::lock_guard lock(mu_);
    for (const auto& key : gone) dropped_.insert(std::stoi(key));
  }
  void pass() {
    std::vector<std::string> replacing;
    {
      std::lock_guard lock(mu_);
      replacing.swap(to_replace_);
    }
    for (const auto& id : replacing) {
      replace_now(id);
      ++replace_done_;
    }
    auto read = json_io::read_json(states_);
    if (!read.ok() || !read->is_object()) return;
    std::vector<std::pair<std::string, std::string>> acts;  // (pid, id) started again
    for (const auto& [key, value] : read->as_object()) {
      const pid_t pid = std::stoi(key);
      {
        std::lock_guard lock(mu_);
        if (dropped_.count(pid)) ++recreated;
      }
      if (!ended(pid) || !value.get("status") || !value.get("id")) continue;
      const std::string status = value.get("status")->as_string();
      {
        std::lock_guard lock(mu_);
        at_death_.emplace(pid, status);
      }
      if (status == "RUNNING" || status == "QUEUED" || (status == "RESTARTING" && !held_))
        acts.emplace_back(key, value.get("id")->as_string());
    }
    if (acts.empty()) return;
    common::json::Value fresh = common::json::Value::object();
    for (const auto& [key, id] : acts) {
      const std::string status = read->get(key)->get("status")->as_string();
      if (status == "RUNNING") ++relaunched;
      else ++started;
      fresh.set(std::to_string(start(id)), record(id, "RUNNING"));
    }
    act([&](const common::json::Value& doc) {
      common::json::Value next = common::json::Value::object();
      for (const auto& [key, value] : doc.as_object())
        if (std::none_of(acts.begin(), acts.end(), [&](const auto& a) { return a.first == key; })) next.set(key, value);
      for (const auto& [key, value] : fresh.as_object()) next.set(key, value);
      return next;
    });
    std::lock_guard lock(mu_);
    for (const auto& a : acts) dropped_.insert(std::stoi(a.first));
  }

  std::filesystem::path states_;
  std::map<std::string, std::string> programs_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Child>> instances_;
  std::map<std::string, pid_t> current_;
  std::map<std::string, int> starts_;
  std::map<pid_t, std::string> at_death_;
  std::set<pid_t> dropped_;
  std::vector<std::string> to_replace_;
  std::atomic<int> replace_asked_{0}, replace_done_{0};
  std::atomic<bool> held_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport

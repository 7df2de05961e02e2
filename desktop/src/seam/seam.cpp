#include "seam/seam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>
#include <algorithm>

#include "applog/applog.h"
#include "common/text.h"
#include "paths/paths.h"
#include "sys/fs.h"

namespace seam {

namespace json = common::json;
using common::format;

namespace {

struct VerbInfo {
  Verb verb;
  const char* wire;
  int finish_s;
};

constexpr VerbInfo kVerbs[] = {
    {Verb::Pair, "pair", 660},         {Verb::CancelPair, "cancel_pair", 30},
    {Verb::Restart, "restart", 30},    {Verb::Reboot, "reboot", 30},
    {Verb::Leave, "leave", 180},       {Verb::DismissReboot, "dismiss_reboot", 90},
    {Verb::ReportIssue, "report_issue", 1800},
};

const VerbInfo& info(Verb v) {
  for (const auto& i : kVerbs)
    if (i.verb == v) return i;
  return kVerbs[0];
}

// How much of the answer one read takes.
constexpr std::size_t kReadPiece = 64 * 1024;

std::atomic<std::uint64_t> g_counter{0};
// At most one request of this process waits for its answer file at a time.
std::mutex g_seam_lock;

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

long long whole_seconds(common::clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void set_member(json::Value& obj, const std::string& key, json::Value v) {
  for (auto& [k, existing] : obj.as_object())
    if (k == key) {
      existing = std::move(v);
      return;
    }
  obj.set(key, std::move(v));
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  return out << failure.text << (failure.asked ? "" : " [not asked]");
}

bool is_terminal(const json::Value& v) {
  if (!v.is_object()) return false;
  const json::Value* e = v.get("event");
  if (!e || !e->is_string()) return false;
  const std::string& s = e->as_string();
  return s == "done" || s == "error" || s == "authorized";
}

std::string_view wire_name(Verb v) { return info(v).wire; }

common::clock::Duration finish_time(Verb v) { return std::chrono::seconds(info(v).finish_s); }

std::string next_request_id() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::uint64_t wall = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  return hex(static_cast<std::uint64_t>(::getpid())) + "-" + hex(wall) + "-" + hex(g_counter.fetch_add(1));
}

common::Result<json::Value, Failure> Seam::ask(Verb verb, const std::optional<json::Value>& args,
                                                   const ProgressFn& progress, const CaughtUpFn& caught_up) const {
  std::string id = name_prefix.empty() ? next_request_id() : name_prefix + "-" + next_request_id();
  std::filesystem::path dir = root / "ipc" / "requests";
  std::filesystem::path request = dir / (id + ".json");

  // A request is a write under the root: without a root to work in it is refused in the
  // notice's words before anything is tried.
  if (auto problem = paths::root_problem(root)) return common::err(Failure{*problem});
  std::unique_lock lock(g_seam_lock, std::defer_lock);
  if (waits_turn) lock.lock();

  std::filesystem::path nonce_path = root / "ipc" / "request_nonce";
  auto nonce_at = sys::place_under(root, nonce_path);
  auto nonce_text = nonce_at ? sys::read_regular(*nonce_at, 65536)
                             : common::Result<std::string, sys::OpenError>(
                                   common::err(sys::OpenError{sys::OpenError::Kind::System, nonce_at.error()}));
  if (!nonce_text)
    return common::err(Failure{format("could not read {} ({}) — is the vellmar service running, and is this user in its group?",
                                      nonce_path.native(), nonce_text.error().text())});
  std::string nonce(common::trim(*nonce_text));
  if (nonce.empty()) return common::err(Failure{"the vellmar service has not issued a request nonce yet"});

  json::Value body = args && args->is_object() ? *args : json::Value::object();
  set_member(body, "verb", std::string(wire_name(verb)));
  set_member(body, "nonce", nonce);
  std::string text = json::write(body);

  // The request folder is walked from the root once; every file of the exchange is then
  // reached through its descriptor.
  auto at = sys::place_under(root, request);
  auto not_asked = [&](int e) {
    return common::err(Failure{format("could not ask the vellmar service ({}): {}", dir.native(), sys::error_text(e))});
  };
  if (!at) return not_asked(at.error());
  int folder = at->dir.get();
  std::string request_name = id + ".json", temp_name = id + ".json.tmp";
  auto ask_failed = [&](int e) {
    ::unlinkat(folder, temp_name.c_str(), 0);
    return not_asked(e);
  };
  {
    int fd = ::openat(folder, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      int e = errno;
      // The name was someone else's: leave their file alone.
      return not_asked(e);
    }
    sys::Fd f(fd);
    if (auto e = sys::write_all(f.get(), text)) return ask_failed(*e);
    if (::close(f.release()) != 0) return ask_failed(errno);
    if (::renameat(folder, temp_name.c_str(), folder, request_name.c_str()) != 0) return ask_failed(errno);
  }
  if (placed) placed();
  return answer_to(verb, folder, id, lock, !name_prefix.empty(), progress, caught_up);
}

common::Result<json::Value, Failure> Seam::follow(Verb verb, std::string_view id, const ProgressFn& progress,
                                                      const CaughtUpFn& caught_up) const {
  if (id.empty() || id.size() > 200 || id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz-") != std::string_view::npos)
    return common::err(Failure{format("{} is not a request's name", json::write(json::Value(id)))});
  if (auto problem = paths::root_problem(root)) return common::err(Failure{*problem});
  std::filesystem::path dir = root / "ipc" / "requests";
  auto at = sys::place_under(root, dir / (std::string(id) + ".json"));
  if (!at)
    return common::err(Failure{format("could not look into {}: {}", dir.native(), sys::error_text(at.error())), true});
  std::unique_lock lock(g_seam_lock, std::defer_lock);
  if (waits_turn) lock.lock();
  return answer_to(verb, at->dir.get(), std::string(id), lock, true, progress, caught_up);
}

common::Result<json::Value, Failure> Seam::answer_to(Verb verb, int folder, const std::string& id,
                                                         std::unique_lock<std::mutex>& lock, bool named,
                                                         const ProgressFn& progress, const CaughtUpFn& caught_up) const {
  const auto& clock = common::clock::system();
  std::filesystem::path dir = root / "ipc" / "requests";
  std::filesystem::path request = dir / (id + ".json");
  std::filesystem::path answer = dir / (id + ".result");
  const std::string request_name = id + ".json", answer_name = id + ".result";
  // From here on the request is in the service's folder: whatever fails now, the service may
  // have taken it up (one withdrawn unanswered too, if it read it first).
  auto asked_but = [](std::string text) { return common::err(Failure{std::move(text), true}); };
  // A named request goes with its answer (a later start finds one of them by its name), but
  // where its asker takes them out itself.
  const bool goes = named && !kept_until_taken_out;
  auto take_out_request = [&] {
    if (::unlinkat(folder, request_name.c_str(), 0) != 0 && errno != ENOENT)
      applog::warn(format("could not remove {}: {}", request.native(), sys::error_text(errno)));
  };
  // An answer that can end no more: a request left with it would be taken up by every later
  // start, and would stand in the way of the next one asked.
  auto dead = [&](std::string text) {
    if (goes) {
      if (::unlinkat(folder, answer_name.c_str(), 0) != 0 && errno != ENOENT)
        applog::warn(format("could not remove {}: {}", answer.native(), sys::error_text(errno)));
      take_out_request();
    }
    return asked_but(std::move(text));
  };
  auto answer_deadline = clock.now() + answer_within;
  sys::Fd file;
  for (;;) {
    int fd = ::openat(folder, answer_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      sys::Fd f(fd);
      struct stat st;
      if (::fstat(f.get(), &st) != 0) {
        applog::debug(format("could not inspect {}: {}", answer.native(), sys::error_text(errno)));
      } else if (S_ISREG(st.st_mode) && st.st_uid == service_uid) {
        file = std::move(f);
        break;
      } else {
        applog::warn(format("ignoring {}: owned by uid {}, not the vellmar service", answer.native(), st.st_uid));
      }
    }
    if (clock.now() >= answer_deadline) {
      if (::unlinkat(folder, request_name.c_str(), 0) != 0 && errno != ENOENT)
        applog::warn(format("could not withdraw {}: {}", request.native(), sys::error_text(errno)));
      return asked_but(format("the vellmar service did not answer within {}s — it may not be running", whole_seconds(answer_within)));
    }
    std::this_thread::sleep_for(poll_every);
  }
  if (lock.owns_lock()) lock.unlock();

  common::clock::Duration finish = finish_within.value_or(finish_time(verb));
  auto finish_deadline = clock.now() + finish;
  AnswerLines lines;
  std::string chunk;
  for (;;) {
    // A piece at a time, its lines handled before the next: what is held is the line not
    // yet ended, and the cap is checked at every piece.
    for (;;) {
      chunk.clear();
      if (auto e = sys::read_up_to(file.get(), chunk, kReadPiece); e && *e != EAGAIN)
        return dead(format("could not read the vellmar service's answer: {}", sys::error_text(*e)));
      lines.add(chunk);
      while (auto line = lines.next()) {
        auto parsed = json::parse(*line);
        if (progress) progress(*line, parsed ? &*parsed : nullptr);
        if (parsed && is_terminal(*parsed)) {
          if (named && kept_until_taken_out) return std::move(parsed).value();
          if (::unlinkat(folder, answer_name.c_str(), 0) != 0)
            applog::warn(format("could not remove {}: {}", answer.native(), sys::error_text(errno)));
          // A request found by its name after its asker went (waiting_request) is taken out
          // with its answer: left there, it would read as one still waiting.
          if (goes) take_out_request();
          return std::move(parsed).value();
        }
      }
      if (lines.total() > kAnswerCap)
        return dead(format("the vellmar service's answer to the {} ran past {} MB without finishing",
                                  wire_name(verb), kAnswerCap >> 20));
      if (chunk.size() < kReadPiece) break;
    }
    if (caught_up) caught_up();
    if (clock.now() >= finish_deadline)
      return dead(format("the vellmar service did not finish the {} within {}s", wire_name(verb), whole_seconds(finish)));
    std::this_thread::sleep_for(poll_every);
  }
}

common::Status<std::string> take_out(const std::filesystem::path& root, std::string_view prefix) {
  if (prefix.empty() || prefix.size() > 64 || prefix.find_first_not_of("0123456789abcdef-") != std::string_view::npos)
    return common::err(format("{} is not a request's key", json::write(json::Value(prefix))));
  std::filesystem::path dir = root / "ipc" / "requests";
  auto folder = sys::open_folder_under(root, dir);
  if (!folder) {
    if (folder.error() == ENOENT) return common::ok;
    return common::err(format("could not look into {}: {}", dir.native(), sys::error_text(folder.error())));
  }
  // The prefix is followed by the request id, which holds no further "-" but its own two.
  const std::string head = std::string(prefix) + "-";
  std::vector<std::string> names;
  if (int e = sys::each_name(folder->get(), [&](const char* name) {
        std::string_view n(name);
        if (n.starts_with(head) && (n.ends_with(".json") || n.ends_with(".result")) &&
            std::count(n.begin() + head.size(), n.end(), '-') == 2)
          names.emplace_back(n);
      }))
    return common::err(format("could not look into {}: {}", dir.native(), sys::error_text(e)));
  for (const auto& name : names)
    if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT)
      applog::warn(format("could not remove {}: {}", (dir / name).native(), sys::error_text(errno)));
  return common::ok;
}

std::optional<std::string> waiting_request(const std::filesystem::path& root, std::string_view prefix, std::uint32_t asker) {
  std::filesystem::path dir = root / "ipc" / "requests";
  auto folder = sys::open_folder_under(root, dir);
  if (!folder) return std::nullopt;
  const std::string head = std::string(prefix) + "-";
  std::optional<std::string> newest;
  struct timespec newest_at {};
  sys::each_name(folder->get(), [&](const char* name) {
    std::string_view n(name);
    if (!n.starts_with(head) || !n.ends_with(".json") || std::count(n.begin() + head.size(), n.end(), '-') != 2) return;
    int fd = ::openat(folder->get(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    sys::Fd f(fd);
    struct stat st;
    // Only a request this user wrote: one planted by another is nobody's request of ours.
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != asker || st.st_nlink != 1) return;
    if (newest && (st.st_mtim.tv_sec < newest_at.tv_sec ||
                   (st.st_mtim.tv_sec == newest_at.tv_sec && st.st_mtim.tv_nsec <= newest_at.tv_nsec)))
      return;
    newest = std::string(n.substr(0, n.size() - 5));
    newest_at = st.st_mtim;
  });
  return newest;
}

std::optional<std::string> request_problem(const std::filesystem::path& root) {
  if (auto problem = paths::root_problem(root)) return problem;
  std::filesystem::path dir = root / "ipc" / "requests";
  auto at = sys::place_under(root, dir / "probe");
  int err = !at ? at.error() : ::faccessat(at->dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0 ? errno : 0;
  if (err == 0) return std::nullopt;
  return format("vellmar cannot write to the vellmar service's request folder {}: {}", dir.native(), sys::error_text(err));
}

}  // namespace seam

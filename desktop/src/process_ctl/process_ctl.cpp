#include "process_ctl/process_ctl.h"

#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <signal.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "common/text.h"
#include "process_ctl/script_line.h"
#include "sys/fs.h"
#include "sys/proc.h"
#include "sys/tools.h"

namespace process_ctl {

namespace json = common::json;
using common::format;

std::string_view to_string(TerminateMethod m) {
  switch (m) {
    case TerminateMethod::NotFound: return "not_found";
    case TerminateMethod::Terminated: return "terminated";
    case TerminateMethod::Signaled: return "signaled";
  }
  return "not_found";
}

json::Value TerminateOutcome::to_json() const {
  auto out = json::Value::object()
                 .set("method", std::string(to_string(method)))
                 .set("waitedMs", waited_ms)
                 .set("windowsClosed", windows_closed)
                 .set("imagePath", image_path ? json::Value(*image_path) : json::Value());
  if (!left.empty()) {
    auto list = json::Value::array();
    for (const auto& l : left) list.push(json::Value::object().set("pid", l.pid).set("name", l.name));
    out.set("left", std::move(list));
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const TerminateFailure& f) { return out << f.text; }

namespace {

// Unicode lower case, character by character; bytes that are not UTF-8 pass unchanged.
std::string lower(std::string_view text) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    unsigned char c = byte(i);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > text.size() || !common::is_utf8(text.substr(i, n))) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    if (loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    else if (cp < 0x80 && cp >= 'A' && cp <= 'Z') cp += 32;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    i += n;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

struct ProcStat {
  char state = '?';
  long group = 0;
  std::string name;
};

// The name, state and process group of a process, from /proc.
std::optional<ProcStat> read_stat(std::uint32_t pid) {
  auto stat = sys::read_regular(format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  std::size_t open = stat->find('(');
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos || open == std::string::npos || open > close) return std::nullopt;
  ProcStat out;
  out.name = common::escape_control(sys::lossy_utf8(std::string_view(*stat).substr(open + 1, close - open - 1)));
  long parent = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld", &out.state, &parent, &out.group) != 3) return std::nullopt;
  return out;
}

// A zombie has ended and only waits for its parent to collect its status: it is gone.
bool is_zombie(std::uint32_t pid) {
  auto stat = read_stat(pid);
  return stat && stat->state == 'Z';
}

// Whether this program may send the process a signal.
bool signalable(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// The processes of the group that have not ended, as far as /proc shows them: all of them, or
// only those this program may signal. None is given where /proc cannot be looked into and
// the group answers the probe (taken to be there).
std::optional<std::vector<LeftRunning>> group_members(std::uint32_t group, bool only_signalable) {
  std::vector<LeftRunning> out;
  if (::kill(-static_cast<pid_t>(group), 0) != 0 && errno == ESRCH) return out;
  common::Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  sys::each_name(proc.get(), [&](const char* name) {
    if (*name < '1' || *name > '9') return;
    char* end = nullptr;
    unsigned long pid = std::strtoul(name, &end, 10);
    if (*end != '\0' || pid > std::numeric_limits<std::uint32_t>::max()) return;
    auto id = static_cast<std::uint32_t>(pid);
    auto stat = read_stat(id);
    if (!stat || stat->group != static_cast<long>(group) || stat->state == 'Z' || stat->state == 'X') return;
    if (only_signalable && !signalable(id)) return;
    out.push_back({id, stat->name});
  });
  return out;
}

// Whether the group's leader, or a member this program may signal, has not ended. Members it
// may not signal (another user's, a set-user-id helper) outlive whatever it sends: they do
// not hold up the end of a kill, and are named as left instead.
bool group_alive(std::uint32_t group) {
  auto members = group_members(group, true);
  if (!members) return true;
  return !members->empty() || ((::kill(static_cast<pid_t>(group), 0) == 0 || errno == EPERM) && !is_zombie(group));
}

// The first `cap` bytes of a file, fewer where it is shorter; none where it cannot be read.
std::optional<std::string> head(const std::filesystem::path& path, std::size_t cap) {
  sys::Expect named;
  named.follow_links = true;  // the entry's own path: its links are the person's
  auto fd = sys::open_regular(path, O_RDONLY, named);
  if (!fd) return std::nullopt;
  std::string out(cap, '\0');
  std::size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd->get(), out.data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::optional<std::string> real_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return real.native();
}

// Whether the process (its image and the name it was given) is what runs a script that begins
// with `head`: the program of its "#!" line, or the shell where it has none (as execvp runs
// such a file). Through env, the program named after it, which env starts under that name.
bool interprets(std::string_view head, std::string_view image, std::string_view argv0) {
  auto runner = script_runner(head);
  auto last = [](std::string_view path) { return path.substr(path.rfind('/') + 1); };
  switch (runner.kind) {
    case ScriptRunner::Kind::None: return false;
    case ScriptRunner::Kind::Shell: return real_path("/bin/sh") == image;
    case ScriptRunner::Kind::Path: return real_path(std::string(runner.text)) == image;
    case ScriptRunner::Kind::Name: return last(argv0) == last(runner.text);
  }
  return false;
}

// The kernel reads this much of a script for its "#!" line.
constexpr std::size_t kScriptHead = 256;
// Enough of a command line for the interpreter's options and the script's path.
constexpr std::size_t kCommandLineHead = 64 * 1024;
// Where a wrapper script hands itself over to its program, at most this much of it is read.
constexpr std::size_t kScriptHandOver = 64 * 1024;

}  // namespace

std::optional<std::string> handed_over_to(std::string_view image, std::string_view expected_raw);

namespace {

bool probe_exists(std::uint32_t pid) {
  bool signalable = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  return signalable && !is_zombie(pid);
}

std::uint64_t whole_ms(common::clock::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string normalize(std::string_view path) {
  std::string_view t = common::trim(path);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string s(t);
  for (char& c : s)
    if (c == '/') c = '\\';
  return lower(s);
}

bool matches(std::string_view image_path, std::string_view expected_raw) {
  std::string actual = normalize(image_path);
  std::string expected = normalize(expected_raw);
  if (expected.empty()) return false;
  if (expected.find('\\') == std::string::npos) {
    std::size_t cut = actual.rfind('\\');
    std::string_view last = cut == std::string::npos ? std::string_view(actual) : std::string_view(actual).substr(cut + 1);
    if (last == expected) return true;
  } else if (actual == expected) {
    return true;
  }
  std::string bundle = expected;
  while (!bundle.empty() && bundle.back() == '\\') bundle.pop_back();
  if (bundle.size() >= 4 && ends_with(bundle, ".app")) {
    std::string folder = bundle + "\\contents\\macos\\";
    if (bundle.find('\\') != std::string::npos) return actual.starts_with(folder);
    return actual.find("\\" + folder) != std::string::npos;
  }
  return false;
}

bool runs_expected(std::uint32_t pid, std::string_view image, std::string_view expected_raw) {
  std::string_view path = common::trim(expected_raw);
  while (!path.empty() && path.front() == '"') path.remove_prefix(1);
  while (!path.empty() && path.back() == '"') path.remove_suffix(1);
  if (!path.starts_with('/')) return false;
  auto expected = real_path(std::string(path));
  if (!expected) return false;
  if (*expected == image) return true;

  auto script = head(*expected, kScriptHead);
  auto cmdline = head(format("/proc/{}/cmdline", pid), kCommandLineHead);
  if (!script || !cmdline || cmdline->empty()) return false;
  auto argv = command_line_args(*cmdline);
  if (!interprets(*script, image, argv[0])) return false;
  // The script is the argument that the interpreter runs as a file, its options read as it
  // reads them; a relative one was named from the process's working directory.
  auto at = script_argument(std::filesystem::path(image).filename().native(), argv);
  if (!at) return false;
  std::filesystem::path named(argv[*at]);
  if (named.is_relative()) {
    std::error_code ec;
    named = std::filesystem::read_symlink(format("/proc/{}/cwd", pid), ec) / named;
    if (ec) return false;
  }
  return real_path(named) == expected;
}

std::optional<std::string> handed_over_to(std::string_view image, std::string_view expected_raw) {
  std::string_view path = common::trim(expected_raw);
  while (!path.empty() && path.front() == '"') path.remove_prefix(1);
  while (!path.empty() && path.back() == '"') path.remove_suffix(1);
  if (!path.starts_with('/')) return std::nullopt;
  auto script = head(std::string(path), kScriptHandOver);
  if (!script || script_runner(*script).kind == ScriptRunner::Kind::None) return std::nullopt;
  for (std::string_view program : handed_to(*script)) {
    if (program.starts_with('/')) {
      if (real_path(std::string(program)) == image) return std::string(program);
      continue;
    }
    if (program.find('/') != std::string_view::npos) continue;
    // A name is looked up where a login's search path looks.
    for (std::string_view dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
      if (real_path(format("{}/{}", dir, program)) == image) return std::string(program);
  }
  return std::nullopt;
}

common::Result<std::string, std::string> PsImageSource::image_path(std::uint32_t pid) {
  sys::proc::Command cmd;
  cmd.program = sys::tools::program(sys::tools::Tool::Ps);
  cmd.args = {"-o", "comm=", "-p", std::to_string(pid)};
  auto out = sys::proc::run(cmd);
  if (!out) return common::err(format("could not read the image path of process {}: {}", pid, sys::error_text(out.error())));
  std::string image(common::trim(sys::lossy_utf8(out->out)));
  if (image.empty()) return common::err(format("could not read the image path of process {}", pid));
  return image;
}

common::Result<std::string, std::string> ProcImageSource::image_path(std::uint32_t pid) {
  std::string link = format("/proc/{}/exe", pid);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
    std::string image(common::trim(sys::lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n)))));
    // An executable replaced or removed while it runs is still the program that was started.
    constexpr std::string_view kDeleted = " (deleted)";
    if (image.size() > kDeleted.size() && image.ends_with(kDeleted)) image.resize(image.size() - kDeleted.size());
    if (!image.empty()) return image;
  }
  return PsImageSource().image_path(pid);
}

ImageSource& default_image_source() {
  static ProcImageSource source;
  return source;
}

common::Status<std::string> signal(std::uint32_t pid, int sig) {
  if (::kill(static_cast<pid_t>(pid), sig) == 0 || errno == ESRCH) return common::ok;
  return common::err(format("could not signal process {}: {}", pid, sys::error_text(errno)));
}

bool leads_own_group(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  pid_t group = ::getpgid(static_cast<pid_t>(pid));
  return group == static_cast<pid_t>(pid) && group != ::getpgrp();
}

common::Status<std::string> signal_group(std::uint32_t pid, int sig) {
  if (::kill(-static_cast<pid_t>(pid), sig) == 0 || errno == ESRCH) return common::ok;
  return common::err(format("could not signal process {}: {}", pid, sys::error_text(errno)));
}

namespace {

template <class Gone>
bool wait_until(Gone gone, common::clock::Duration within, common::clock::Duration poll) {
  const auto& clock = common::clock::system();
  auto deadline = clock.now() + within;
  for (;;) {
    if (gone()) return true;
    if (clock.now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace

bool wait_gone(std::uint32_t pid, common::clock::Duration within, common::clock::Duration poll) {
  return wait_until([&] { return !probe_exists(pid); }, within, poll);
}

bool wait_group_gone(std::uint32_t pid, common::clock::Duration within, common::clock::Duration poll) {
  return wait_until([&] { return !group_alive(pid); }, within, poll);
}

bool running(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) && probe_exists(pid);
}

TerminateResult terminate_pid(std::uint32_t pid, std::string_view expected, common::clock::Duration graceful,
                              ImageSource& source, const Timing& timing) {
  auto fail = [](std::string text) { return common::err(TerminateFailure{std::move(text)}); };
  if (pid == 0) return fail("pid 0 is not a terminable process");
  if (common::trim(expected).empty()) return fail("an expected executable is required to terminate a process");
  // A pid above the signed range would reach kill() as a process group or as -1 (every
  // process this user may signal): it names no single process.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) || !probe_exists(pid))
    return TerminateOutcome{};

  auto image = source.image_path(pid);
  if (!image) return fail(image.error());
  if (!matches(*image, expected) && !runs_expected(pid, *image, expected)) {
    std::string text = format("pid {} is running {}, not {} — refusing to terminate it", pid, *image, expected);
    auto program = handed_over_to(*image, expected);
    if (!program) return fail(std::move(text));
    std::string script = std::filesystem::path(std::string(common::trim(expected))).filename().native();
    return common::err(TerminateFailure{
        format("{}: {} hands itself over to {} (exec), so its process runs as that program — name {} as its "
               "program, or start it from {} without exec, for kill and restart to find it",
               text, script, *program, *image, script),
        true});
  }

  // The operator's kill stops what the process started too: where it leads a process group
  // of its own (as the service starts it), the group is signalled and waited for, so a worker
  // it forked does not live on. In any other group (this program's own) it is signalled alone.
  const bool group = leads_own_group(pid);
  // The group's signal reaches whom it may: the process itself must be among them.
  if (group && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == EPERM)
    return fail(format("could not signal process {}: {}", pid, sys::error_text(EPERM)));
  auto send = [&](int sig) -> common::Status<std::string> {
    if (!group) return signal(pid, sig);
    auto sent = signal_group(pid, sig);
    // Refused for every member left: those are members this program may not signal, which the
    // end is not judged by (the pid itself and the rest went meanwhile).
    if (!sent && !group_alive(pid)) return common::ok;
    return sent;
  };
  auto gone = [&](common::clock::Duration within) {
    return group ? wait_group_gone(pid, within, timing.poll) : wait_gone(pid, within, timing.poll);
  };
  auto ended = [&](TerminateMethod method, common::clock::Instant start) {
    TerminateOutcome out{method, whole_ms(common::clock::system().now().since(start)), 0, *image, {}};
    if (group) out.left = group_members(pid, false).value_or(std::vector<LeftRunning>{});
    return out;
  };
  graceful = std::clamp(graceful, common::clock::Duration(0), kMaxGraceful);
  const auto& clock = common::clock::system();
  auto start = clock.now();
  if (auto s = send(SIGTERM); !s) return fail(s.error());
  if (gone(graceful)) return ended(TerminateMethod::Signaled, start);
  if (auto s = send(SIGKILL); !s) return fail(s.error());
  if (gone(timing.kill_wait)) return ended(TerminateMethod::Terminated, start);
  return fail(format("process {} did not exit within {}s of being killed", pid,
                     std::chrono::duration_cast<std::chrono::seconds>(timing.kill_wait).count()));
}

namespace {

// The terminations under way in this program, by pid. A run's record lives as long as a
// caller holds it; the table lets go of it when it ends.
struct Underway {
  struct Run {
    std::string expected;
    common::clock::Instant deadline;
    std::optional<TerminateResult> result;
  };
  std::mutex mu;
  std::condition_variable ended;
  std::map<std::uint32_t, std::shared_ptr<Run>> runs;
};

Underway& underway() {
  static auto* table = new Underway;  // outlives the threads that may still use it at exit
  return *table;
}

// Beyond a termination's grace and its wait after the kill signal: its reads of /proc and ps.
constexpr common::clock::Duration kReadsSlack = 2s;

std::string ended_words(const TerminateResult& r) {
  if (!r) return r.error().text;
  std::string out = format("{} after {} ms", to_string(r->method), r->waited_ms);
  for (const auto& l : r->left) out += format("; left running: pid {} ({})", l.pid, l.name);
  return out;
}

}  // namespace

TerminateResult terminate_once(std::uint32_t pid, std::string_view expected, common::clock::Duration graceful,
                               ImageSource& source, const Timing& timing) {
  auto& table = underway();
  std::shared_ptr<Underway::Run> mine;
  {
    std::unique_lock lock(table.mu);
    for (;;) {
      auto it = table.runs.find(pid);
      if (it == table.runs.end()) break;
      auto run = it->second;
      table.ended.wait(lock, [&] { return run->result.has_value(); });
      if (run->expected == expected) return *run->result;
    }
    graceful = std::clamp(graceful, common::clock::Duration(0), kMaxGraceful);
    mine = std::make_shared<Underway::Run>(
        Underway::Run{std::string(expected), common::clock::system().now() + graceful + timing.kill_wait + kReadsSlack, {}});
    table.runs[pid] = mine;
  }
  TerminateResult r = common::err(TerminateFailure{"the termination ended without an answer"});
  try {
    r = terminate_pid(pid, expected, graceful, source, timing);
  } catch (const std::exception& e) {
    r = common::err(TerminateFailure{format("the termination failed: {}", e.what())});
  }
  {
    std::lock_guard lock(table.mu);
    mine->result = r;
    table.runs.erase(pid);
  }
  table.ended.notify_all();
  return r;
}

std::vector<std::string> settle_terminations() {
  auto& table = underway();
  std::vector<std::string> lines;
  std::unique_lock lock(table.mu);
  auto runs = table.runs;
  for (const auto& [pid, run] : runs) {
    const auto left = run->deadline.since(common::clock::system().now());
    bool done = table.ended.wait_for(lock, std::max(left, common::clock::Duration(0)),
                                     [&] { return run->result.has_value(); });
    lines.push_back(done ? format("the termination of pid {} ({}) under way at the exit ended: {}", pid, run->expected,
                                  ended_words(*run->result))
                         : format("the termination of pid {} ({}) was still under way when the exit had waited out its "
                                  "grace and the wait after its kill signal; vellmar exits without its end",
                                  pid, run->expected));
  }
  return lines;
}

}  // namespace process_ctl

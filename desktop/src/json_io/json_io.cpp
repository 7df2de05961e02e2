#include "json_io/json_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "applog/applog.h"
#include "common/text.h"
#include "paths/paths.h"

namespace json_io {

namespace json = common::json;
using common::format;

std::atomic<std::uint64_t> TEMP_SEQ{0};

std::string_view wire_name(LockOutcome o) {
  switch (o) {
    case LockOutcome::Acquired: return "acquired";
    case LockOutcome::Timeout: return "timeout";
    case LockOutcome::Unavailable: return "unavailable";
  }
  return "unavailable";
}

std::string_view log_name(LockOutcome o) {
  switch (o) {
    case LockOutcome::Acquired: return "Acquired";
    case LockOutcome::Timeout: return "Timeout";
    case LockOutcome::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

LockGuard::~LockGuard() {
  if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
}

namespace {

std::uint64_t whole_ms(common::clock::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void warn_unlocked(std::string_view op, const std::filesystem::path& path, const LockGuard& g) {
  if (g.outcome == LockOutcome::Acquired || !g.told) return;
  applog::warn(format("vellmar json {} on {} proceeding without the cross-process lock ({} after {} ms)", op,
                      path.native(), log_name(g.outcome), whole_ms(g.waited)));
}

void sleep_after(int attempt, const Timing& t) {
  if (attempt == 1) std::this_thread::sleep_for(t.retry_after_first);
  if (attempt == 2) std::this_thread::sleep_for(t.retry_after_second);
}

bool encode(std::string& out, const json::Value& v, int depth, std::string& error) {
  auto newline = [&](int d) {
    out += "\r\n";
    out.append(static_cast<std::size_t>(d) * 4, ' ');
  };
  switch (v.kind()) {
    case json::Kind::String:
      if (!common::is_utf8(v.as_string())) {
        error = "a string is not valid UTF-8";
        return false;
      }
      json::write_string(out, v.as_string());
      return true;
    case json::Kind::Float:
      if (!std::isfinite(*v.as_f64())) {
        error = "a number is not finite";
        return false;
      }
      json::write_to(out, v);
      return true;
    case json::Kind::Array: {
      if (v.as_array().empty()) {
        out += "[]";
        return true;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (!encode(out, item, depth + 1, error)) return false;
      }
      newline(depth);
      out += ']';
      return true;
    }
    case json::Kind::Object: {
      if (v.as_object().empty()) {
        out += "{}";
        return true;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (!common::is_utf8(k)) {
          error = "a key is not valid UTF-8";
          return false;
        }
        json::write_string(out, k);
        out += ": ";
        if (!encode(out, item, depth + 1, error)) return false;
      }
      newline(depth);
      out += '}';
      return true;
    }
    default:
      json::write_to(out, v);
      return true;
  }
}

bool is_blank(std::string_view s) { return common::trim(s).empty(); }

common::Result<std::string, sys::OpenError> read_document(const std::filesystem::path& path, const sys::Expect& expect = {}) {
  auto at = paths::place(path);
  if (!at) return common::err(sys::OpenError{sys::OpenError::Kind::System, at.error()});
  return sys::read_regular(*at, kMaxDocumentBytes, expect);
}

// Where `fresh` holds a number equal in value to the one at the same place in `old`, the old
// one (with its literal) takes its place. Members are matched by name, elements by index.
void keep_number_text(json::Value& fresh, const json::Value& old) {
  if (fresh.is_number() && old.is_number()) {
    if (!old.number_text().empty() && *fresh.as_f64() == *old.as_f64()) fresh = old;
    return;
  }
  if (fresh.is_array() && old.is_array()) {
    auto& items = fresh.as_array();
    for (std::size_t i = 0; i < items.size() && i < old.as_array().size(); ++i) keep_number_text(items[i], old.as_array()[i]);
    return;
  }
  if (fresh.is_object() && old.is_object())
    for (auto& [k, item] : fresh.as_object())
      if (const json::Value* before = old.get(k)) keep_number_text(item, *before);
}

// Whether what a look at the document found holds `value`: a missing document holds an
// empty object; one that cannot be read or parsed holds nothing known.
bool holds(const common::Result<std::string, sys::OpenError>& found, const json::Value& value) {
  if (!found) return found.error().missing() && same_content(json::Value::object(), value);
  auto parsed = json::parse(*found);
  return parsed && same_content(*parsed, value);
}

// The temporary files of this process's earlier writes of the document ("<name>.<pid>.<n>.tmp",
// "<name>.<pid>.<n>.<k>.tmp") that a refused clean-up left behind. Only this process's own: a
// temporary file of another writer may be on its way to a rename.
void remove_left_temporaries(const sys::Place& at, std::string_view name) {
  const std::string prefix = format("{}.{}.", name, ::getpid());
  constexpr std::string_view suffix = ".tmp";
  sys::each_name(at.dir.get(), [&](const char* e) {
    std::string_view entry = e;
    if (entry.size() <= prefix.size() + suffix.size() || !entry.starts_with(prefix) || !entry.ends_with(suffix)) return;
    std::string_view seq = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    if (seq.find_first_not_of("0123456789.") == std::string_view::npos) ::unlinkat(at.dir.get(), e, 0);
  });
}

// What a conditional write says where the look at the document found no file at its name but
// something else (a FIFO, a link): what stands there. None where a file or nothing is there (a
// file that cannot be read is the page's next read to say).
std::optional<JsonIoError> no_document(const std::filesystem::path& path, const sys::Place& at,
                                       const common::Result<std::string, sys::OpenError>& found) {
  if (found || found.error().missing()) return std::nullopt;
  auto other = sys::not_a_file(at);
  if (!other) return std::nullopt;
  return JsonIoError{JsonIoError::Kind::Io, path, other->why, other->err, other->todo};
}

JsonIoError refusal(const std::filesystem::path& path, const sys::ReplaceProblem& problem) {
  return JsonIoError{JsonIoError::Kind::Io, path, problem.why, problem.err, problem.todo};
}

}  // namespace

bool same_content(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) return *a.as_f64() == *b.as_f64();
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.as_array(), &y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same_content(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.as_object().size() != b.as_object().size()) return false;
    for (const auto& [k, item] : a.as_object()) {
      const json::Value* other = b.get(k);
      if (!other || !same_content(item, *other)) return false;
    }
    return true;
  }
  return a == b;
}

json::Value WriteOutcome::to_json() const {
  return json::Value::object()
      .set("lock", std::string(wire_name(lock)))
      .set("waitedMs", waited_ms)
      .set("attempts", attempts)
      .set("bytes", bytes);
}

std::string JsonIoError::display() const {
  switch (kind) {
    case Kind::Io: return path.empty() ? message : format("{}: {}", path.native(), message);
    case Kind::InvalidJson: return format("{} contains invalid JSON: {}", path.native(), message);
    case Kind::Encode: return format("could not encode JSON: {}", message);
    case Kind::Changed:
      return format("{} changed meanwhile (another program wrote it while this change was made); nothing was written",
                    path.native());
    case Kind::Blank:
      return format("{} is blank, as while another program writes it; nothing was written — if it stays blank, "
                    "remove it and try again",
                    path.native());
  }
  return message;
}

std::string describe_parse_error(std::string_view text, std::string_view message, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return format("{} at line {} column {}", message, line, column);
}

std::optional<std::string> repeated_member(const json::ParseError& e) {
  const std::string prefix = "repeated member \"";
  if (!e.message.starts_with(prefix) || e.message.size() <= prefix.size() || e.message.back() != '"') return std::nullopt;
  return e.message.substr(prefix.size(), e.message.size() - prefix.size() - 1);
}

std::size_t error_offset(std::string_view text, const json::ParseError& e) {
  auto key = repeated_member(e);
  if (!key) return e.offset;
  std::string needle;
  json::write_string(needle, *key);
  std::size_t first = text.find(needle);
  std::size_t second = first == std::string_view::npos ? first : text.find(needle, first + needle.size());
  return second == std::string_view::npos ? text.size() : second + needle.size();
}

LockGuard acquire_lock(const Timing& timing) {
  const auto& clock = common::clock::system();
  auto start = clock.now();
  std::filesystem::path root = paths::data_root();
  std::filesystem::path lock_path = root / "tmp" / "json.lock";
  auto at = sys::place_under(root, lock_path);
  // A root made again with only some of its folders gets its lock's folder from the first
  // page read, as it would from the program's next marker a moment later; a root this user
  // may only read is left as it is.
  if (!at && at.error() == ENOENT && !paths::root_problem(root)) at = sys::place_under(root, lock_path, 0777);
  auto opened = at ? sys::open_regular(*at, O_RDWR | O_CREAT, {}, 0660)
                   : common::Result<sys::Fd, sys::OpenError>(common::err(sys::OpenError{sys::OpenError::Kind::System, at.error()}));
  if (!opened) {
    // In a root this user may only read (another account's, or on a read-only mount) every
    // read of the page meets the same refusal: it is told once, until the lock is had again.
    bool told = !paths::root_problem(root) || sys::refusal_is_news(lock_path);
    if (told) {
      const sys::OpenError& e = opened.error();
      std::string why = e.kind == sys::OpenError::Kind::System ? paths::place_error(root, lock_path, e.err) : e.text();
      auto problem = paths::check_root(root);
      if (problem && problem->kind == paths::RootProblem::Kind::Unwritable && e.err != EROFS)
        why += "; vellmar can only read its data folder";
      applog::error(format("could not open the vellmar json lock {} ({}) — json access will proceed unlocked",
                           lock_path.native(), why));
    }
    return LockGuard(clock.now().since(start), sys::Fd(), LockOutcome::Unavailable, told);
  }
  sys::place_reached(lock_path);
  sys::Fd file = std::move(opened).value();
  auto deadline = start + timing.lock_limit;
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return LockGuard(clock.now().since(start), std::move(file), LockOutcome::Acquired);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      applog::error(format("could not lock {} ({}) — json access will proceed unlocked", lock_path.native(),
                           sys::error_text(e)));
      return LockGuard(clock.now().since(start), sys::Fd(), LockOutcome::Unavailable);
    }
    if (clock.now() >= deadline) return LockGuard(clock.now().since(start), sys::Fd(), LockOutcome::Timeout);
    std::this_thread::sleep_for(timing.lock_poll);
  }
}

common::Result<json::Value, JsonIoError> read_json(const std::filesystem::path& path, const Timing& timing) {
  LockGuard guard = acquire_lock(timing);
  warn_unlocked("read", path, guard);
  JsonIoError last{JsonIoError::Kind::Io, path, {}};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto read = read_json_once(path);
    if (read) return read;
    last = std::move(read).error();
    sleep_after(attempt, timing);
  }
  return common::err(std::move(last));
}

common::Result<json::Value, JsonIoError> read_json_once(const std::filesystem::path& path, const sys::Expect& expect) {
  auto read = read_document(path, expect);
  if (!read && read.error().missing()) return json::Value::object();
  if (!read) {
    const sys::OpenError& e = read.error();
    return common::err(JsonIoError{JsonIoError::Kind::Io, path, e.text(),
                                   e.kind == sys::OpenError::Kind::System ? e.err : e.kind == sys::OpenError::Kind::TooLarge ? EFBIG : 0});
  }
  const std::string& text = *read;
  if (!common::is_utf8(text)) return common::err(JsonIoError{JsonIoError::Kind::Io, path, "stream did not contain valid UTF-8"});
  if (is_blank(text)) return json::Value::object();
  auto parsed = json::parse(text);
  if (parsed) return std::move(parsed).value();
  return common::err(JsonIoError{JsonIoError::Kind::InvalidJson, path,
                                 describe_parse_error(text, parsed.error().message, error_offset(text, parsed.error()))});
}

common::Result<WriteOutcome, JsonIoError> write_json(const std::filesystem::path& path, const json::Value& value,
                                                     const Timing& timing, const json::Value* made_from, Readers readers) {
  std::string encode_error;
  std::string text;
  if (!encode(text, value, 0, encode_error)) return common::err(JsonIoError{JsonIoError::Kind::Encode, {}, encode_error});

  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return common::err(JsonIoError{JsonIoError::Kind::Io, path, "path has no parent directory"});
  auto at = paths::place(path);
  if (!at) {
    if (at.error() == ENOENT || at.error() == ENOTDIR) {
      // A folder under a root that this user cannot work in is missing because the root is
      // (gone, or closed to this user, so that nothing below it was made): said in the
      // root's words, as the page's notice says it.
      std::filesystem::path root = paths::data_root();
      std::string root_key = paths::compare_key(root), key = paths::compare_key(path);
      if (key.starts_with(root_key + "/"))
        if (auto problem = paths::root_problem(root)) return common::err(JsonIoError{JsonIoError::Kind::Io, {}, *problem});
      return common::err(JsonIoError{JsonIoError::Kind::Io, parent, "directory does not exist", at.error()});
    }
    return common::err(JsonIoError{JsonIoError::Kind::Io, path, sys::error_text(at.error()), at.error()});
  }

  LockGuard guard = acquire_lock(timing);
  warn_unlocked("write", path, guard);
  // Looked at in the folder the write renames into, not by the path again: a folder moved
  // aside and back meanwhile is still the one written.
  auto before = sys::read_regular(*at, kMaxDocumentBytes);
  // What stands at the document's name and refuses the rename is said as it is, not as a
  // change made meanwhile that a fresh read could settle; and it is not tried.
  if (auto problem = sys::replace_problem(*at)) return common::err(refusal(path, *problem));
  // Who may read a document the program writes owner-only loses nothing by the new file's group
  // or list; of any other, the new file keeps both, or the write is refused in words.
  if (readers == Readers::Shared) {
    if (auto problem = sys::group_problem(*at)) return common::err(refusal(path, *problem));
    if (auto problem = sys::access_list_problem(*at)) return common::err(refusal(path, *problem));
  }
  if (made_from) {
    // Nor is what no read takes as a document (a FIFO put at its name, a link): it holds
    // nothing a change could have been made from, and reading it again changes nothing.
    if (auto other = no_document(path, *at, before)) return common::err(std::move(*other));
    // A program that rewrites the document in place without the lock leaves it blank while
    // it writes, for as long as it takes: a change written then would replace what it is
    // writing (its write lands in the file the rename put aside). A blank document is not
    // the empty one a change may be written over; a missing one is.
    if (before && is_blank(*before)) return common::err(JsonIoError{JsonIoError::Kind::Blank, path, {}});
    if (!holds(before, *made_from)) return common::err(JsonIoError{JsonIoError::Kind::Changed, path, {}});
  }
  // A number the caller left as it was keeps the literal the document holds: the page
  // reads numbers into floating point and would otherwise rewrite 1.0 as 1 on every save.
  if (before) {
    if (auto old = json::parse(*before); old) {
      json::Value merged = value;
      keep_number_text(merged, *old);
      std::string again;
      if (encode(again, merged, 0, encode_error)) text = std::move(again);
    }
  }
  // What the read would refuse is not written: it would replace a readable document with
  // one that no later read accepts.
  if (text.size() > kMaxDocumentBytes)
    return common::err(JsonIoError{JsonIoError::Kind::Io, path, sys::error_text(EFBIG)});
  std::string name = path.has_filename() ? sys::lossy_utf8(path.filename().native()) : "vellmar";
  // Writing and syncing the new text takes a while (a sync waits for the disk): a program that
  // rewrites the document in place without the lock may save meanwhile, into the file the
  // rename is about to put aside. Looked at once more right before the rename, the document is
  // what the first look found, or the write is withdrawn as the first look would have refused
  // it; what is left is the moment between that look and the rename.
  std::optional<JsonIoError> withdrawn;
  std::function<bool()> look_again;
  if (made_from)
    look_again = [&] {
      if (timing.after_sync) timing.after_sync();
      auto now = sys::read_regular(*at, kMaxDocumentBytes);
      if ((withdrawn = no_document(path, *at, now))) return false;
      bool same = now ? before && *now == *before : !before && now.error().missing() && before.error().missing();
      if (!same) {
        withdrawn = JsonIoError{now && is_blank(*now) ? JsonIoError::Kind::Blank : JsonIoError::Kind::Changed, path, {}};
        return false;
      }
      // A mark set meanwhile refuses the rename as it would have refused the whole write.
      if (auto problem = sys::replace_problem(*at)) {
        withdrawn = refusal(path, *problem);
        return false;
      }
      return true;
    };
  // The mode the document has is the one it keeps; a new one's is the mask's to narrow.
  // So are its group, where this writer may give it one (where that group may do more than
  // others and it may not, the write was refused above), and its access list. One written
  // owner-only keeps neither: nobody but its owner may read it.
  const mode_t mode = readers == Readers::Owner ? 0600 : 0666;
  std::optional<sys::Keep> keep;
  if (struct stat st{}; ::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    keep = sys::Keep{static_cast<mode_t>(st.st_mode & (readers == Readers::Owner ? 0600 : 0777)), {}, {}};
    if (readers == Readers::Shared) {
      if (sys::may_give_group(st.st_gid)) keep->group = st.st_gid;
      keep->access_list = sys::access_list(*at);
    }
  }
  JsonIoError last{JsonIoError::Kind::Io, path, {}};
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    std::string base = format("{}.{}.{}", name, ::getpid(), TEMP_SEQ.fetch_add(1));
    auto r = sys::replace_file(*at, base, text, keep ? keep->mode : mode, true, look_again, keep ? &*keep : nullptr);
    if (withdrawn) return common::err(std::move(*withdrawn));
    if (r) {
      // Under the lock no write of this process's own is under way for the document.
      if (guard.outcome == LockOutcome::Acquired) remove_left_temporaries(*at, name);
      return WriteOutcome{guard.outcome, whole_ms(guard.waited), attempt, text.size()};
    }
    // Named by the document: the temporary file is this write's own affair.
    last = {JsonIoError::Kind::Io, path, sys::error_text(r.error().err), r.error().err};
    // A refusal that stands (one that came about since the look above) is not tried again.
    if (r.error().step == sys::ReplaceError::Step::Refused) break;
    sleep_after(static_cast<int>(attempt), timing);
  }
  return common::err(std::move(last));
}

}  // namespace json_io

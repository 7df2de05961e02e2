#include "commands/job_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <set>

#include "applog/applog.h"
#include "common/text.h"
#include "issue_attachments/issue_attachments.h"
#include "json_io/json_io.h"
#include "paths/paths.h"
#include "process_ctl/process_ctl.h"
#include "service_ctl/service_ctl.h"
#include "tcc/tcc.h"

namespace commands {

namespace json = common::json;
using common::format;

namespace {

json::Value tri_state(std::optional<bool> v) { return v ? json::Value(*v) : json::Value(); }

std::string not_ours(std::string_view action) { return service_ctl::not_ours(action); }

// Staging and discarding write under the root: they meet its check first, as every write
// does, and are refused in the notice's words while the root cannot be worked in.
common::Result<std::filesystem::path, std::string> attachments_dir() {
  auto root = paths::data_root();
  auto dir = paths::resolve_in_root(root, "ipc/issue-attachments");
  if (!dir) return dir;
  if (auto problem = paths::root_problem(root)) return common::err(*problem);
  return dir;
}

// The first step from the data root to `document` that is a link, named as the page names
// places ("config/" for a folder, "config.json" for the document itself).
std::optional<std::string> link_on_the_way(const std::filesystem::path& document) {
  const std::filesystem::path root = paths::data_root();
  const std::filesystem::path rel = document.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::filesystem::path at = root, shown;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    at /= *it;
    shown /= *it;
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return sys::lossy_utf8(shown.native()) + (std::next(it) == rel.end() ? "" : "/");
  }
  return std::nullopt;
}

struct Refusal {
  std::string why, todo;
};

// A link where a document or its folder belongs: said by name where it can be found.
Refusal link_refusal(const std::filesystem::path& document) {
  if (auto link = link_on_the_way(document))
    return {format("{} is a link, which vellmar does not follow", *link),
            format("put the {} itself in its place", link->ends_with("/") ? "folder" : "file")};
  return {"a link stands on the way to it, and vellmar follows none there", "put the folder or file itself in its place"};
}

// Why a write of a document fails with `err`, and what to do: never the system's number.
Refusal write_refusal(const std::filesystem::path& document, int err) {
  const std::string folder = sys::lossy_utf8(document.parent_path().native());
  switch (err) {
    case EACCES:
    case EPERM: {
      Refusal r{format("permission denied: your user may not write to it or to the folder {} that holds it", folder),
                "give your user write access to both (the vellmar service's installer sets this up)"};
      // An owner this program's namespace cannot name is no owner it could ask for access.
      if (auto at = paths::place(document); at)
        if (auto outside = sys::overflow_owner(*at)) {
          r.why += "; " + *outside;
          r.todo += ", or run vellmar where that account is known (outside this user namespace)";
        }
      return r;
    }
    case EROFS:
      return {"the file system it lies on is mounted read-only", "have it mounted read-write (the superuser can remount it)"};
    case ENOSPC: return {"no space is left on the disk it lies on", "free some space there"};
    case EDQUOT: return {"your user's disk quota there is used up", "free some of your space there"};
    case ENOENT:
    case ENOTDIR:
      return {format("the folder {} that holds it is gone", folder), "install the vellmar service again (it makes that folder)"};
    case ELOOP:
    case EXDEV: return link_refusal(document);
    default: return {paths::place_error(paths::data_root(), document, err), "mend that"};
  }
}

// Whether the document holds a person's own words: a report they held back
// ("tmp/held_issue_reports.<uid>.json", whoever's it is), which no one else may read.
bool holds_own_words(const std::filesystem::path& root, const std::filesystem::path& document) {
  const std::filesystem::path rel = document.lexically_relative(root);
  const std::string name = rel.filename().native();
  constexpr std::string_view head = "held_issue_reports.", tail = ".json";
  if (rel.parent_path() != "tmp" || name.size() <= head.size() + tail.size() || !name.starts_with(head) ||
      !name.ends_with(tail))
    return false;
  const std::string_view uid = std::string_view(name).substr(head.size(), name.size() - head.size() - tail.size());
  return uid.find_first_not_of("0123456789") == std::string_view::npos;
}

// A refused write of a document in words the page can show as they are: what stops it and
// what to do, naming the document (never the write's temporary file), which was left as it was.
std::string refused_write(const std::filesystem::path& document, const Refusal& r) {
  return format("vellmar cannot save {}: {} — {}, then try again; {} was left as it was.", sys::lossy_utf8(document.native()),
                r.why, r.todo, sys::lossy_utf8(document.filename().native()));
}

std::string refused_write(const std::filesystem::path& document, int err) {
  Refusal r = write_refusal(document, err);
  // A refused rename over the document says what refused it where that can be told.
  if (err == EPERM || err == EISDIR)
    if (auto at = paths::place(document); at)
      if (auto problem = sys::replace_problem(*at)) r = {problem->why, problem->todo};
  return refused_write(document, r);
}

// A refused read in the same way: the page shows it under its notice of the last copy read.
std::string refused_read(const std::filesystem::path& document, int err) {
  Refusal r;
  switch (err) {
    case EACCES:
    case EPERM:
      r = {"permission denied", "give your user read access to it (the vellmar service's installer sets this up)"};
      break;
    case ELOOP:
    case EXDEV: r = link_refusal(document); break;
    case EFBIG:
      r = {format("it is larger than the {} MB a document may hold", json_io::kMaxDocumentBytes >> 20),
           "remove what does not belong in it"};
      break;
    default: r = {paths::place_error(paths::data_root(), document, err), {}}; break;
  }
  return format("vellmar cannot read {}: {}{}; this window reads it again as soon as it changes.",
                sys::lossy_utf8(document.native()), r.why, r.todo.empty() ? "" : " — " + r.todo);
}

}  // namespace

std::string Failure::to_json() const {
  if (kind.empty()) return json::write(json::Value(message));
  return json::write(json::Value::object().set("message", message).set("kind", kind));
}

bool operator==(const Failure& failure, std::string_view words) { return failure.message == words; }

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  out << failure.message;
  if (!failure.kind.empty()) out << " [" << failure.kind << "]";
  return out;
}

Answer guarded(std::string_view command, const std::function<Answer()>& body) noexcept {
  std::string what;
  try {
    return body();
  } catch (const std::exception& ex) {
    try {
      what = ex.what();
    } catch (...) {
    }
  } catch (...) {
    try {
      what = "an unknown exception";
    } catch (...) {
    }
  }
  try {
    std::string text = format("{} failed: {}", command, what);
    applog::error(text);
    return common::err(std::move(text));
  } catch (...) {
    return common::err(std::string());
  }
}

Answer read_vellmar_json(const ReadVellmarJsonArgs& args) {
  return guarded("read_vellmar_json", [&]() -> Answer {
    auto root = paths::data_root();
    auto path = paths::resolve_in_root(root, args.path);
    if (!path) return common::err(path.error());
    if (auto problem = paths::check_root(root)) {
      using Kind = paths::RootProblem::Kind;
      // No folder, no document in it (as for a missing file); the lock is not tried, so the
      // page's reads leave nothing in the log (the problem was said once at start).
      if (problem->kind == Kind::Missing || problem->kind == Kind::NotAFolder) return json::Value::object();
      // A folder this user cannot look into may hold anything: its documents are unknown, not
      // empty, and a page that took them for empty would write its change over them.
      if (problem->kind == Kind::Unreadable) return common::err(std::move(problem->text));
      // One this user can only read is read as any other; only writes are refused.
    }
    auto value = json_io::read_json(*path);
    if (value) return std::move(value).value();
    // A document this user may not read (another account's, closed to others, behind a link)
    // is said in words the page can show as they are: what stops it and what to do.
    const auto& e = value.error();
    if (e.kind == json_io::JsonIoError::Kind::Io && e.err != 0) return common::err(refused_read(*path, e.err));
    return common::err(e.display());
  });
}

Answer write_vellmar_json(const WriteVellmarJsonArgs& args) {
  return guarded("write_vellmar_json", [&]() -> Answer {
    auto path = paths::resolve_in_root(paths::data_root(), args.path);
    if (!path) return common::err(path.error());
    if (auto problem = paths::root_problem(paths::data_root())) return common::err(*problem);
    auto outcome = json_io::write_json(*path, args.json, {}, args.made_from ? &*args.made_from : nullptr,
                                       holds_own_words(paths::data_root(), *path) ? json_io::Readers::Owner
                                                                                  : json_io::Readers::Shared);
    if (outcome) return outcome->to_json();
    const auto& e = outcome.error();
    // What stands in the way was told by the write itself, as it found it.
    if (e.kind == json_io::JsonIoError::Kind::Io && !e.todo.empty()) return common::err(refused_write(*path, {e.message, e.todo}));
    if (e.kind == json_io::JsonIoError::Kind::Io && e.err != 0) return common::err(refused_write(*path, e.err));
    using Kind = json_io::JsonIoError::Kind;
    if (e.kind == Kind::Changed || e.kind == Kind::Blank) return common::err(Failure{e.display(), std::string(kChangedMeanwhile)});
    return common::err(e.display());
  });
}

Answer document_write_problem(const DocumentWriteProblemArgs& args) {
  return guarded("document_write_problem", [&]() -> Answer {
    auto root = paths::data_root();
    auto path = paths::resolve_in_root(root, args.path);
    if (!path) return common::err(path.error());
    if (auto problem = paths::root_problem(root)) return json::Value(*problem);
    // The write replaces the document through a new file in its folder: that folder is what
    // must take it. Asked with this thread's own rights, as the write will be.
    auto at = paths::place(*path);
    int err = !at ? at.error() : ::faccessat(at->dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0 ? errno : 0;
    // A folder marked immutable refuses the new file whatever its modes: said as the mark. A
    // walk that failed on the way there has no folder to look at: said as that failure.
    if (err == EPERM && at)
      if (auto problem = sys::replace_problem(*at)) return json::Value(problem->why);
    if (err != 0) return json::Value(write_refusal(*path, err).why);
    // A new file in the folder is not yet the document replaced: the rename over the old one
    // has checks of its own.
    if (auto problem = sys::replace_problem(*at)) return json::Value(problem->why);
    // Nor one its group's members, or the accounts its list names, could no longer reach; a
    // document written owner-only loses nobody's access.
    if (!holds_own_words(root, *path)) {
      if (auto problem = sys::group_problem(*at)) return json::Value(problem->why);
      if (auto problem = sys::access_list_problem(*at)) return json::Value(problem->why);
    }
    return json::Value();
  });
}

Answer service_status() {
  return guarded("service_status", [&]() -> Answer {
    auto s = service_ctl::status(paths::data_root(), std::chrono::system_clock::now());
    if (!s) return common::err(s.error());
    // A restart asked from this program (the window or the icon's menu) and not yet answered,
    // else the last one's failure: a page that came back while it was asked learns its end.
    service_ctl::RestartRecord restart = service_ctl::restart_record();
    json::Value failure;
    if (restart.failure)
      failure = json::Value::object().set("message", restart.failure->text).set("kind", restart.failure->asked ? json::Value() : json::Value(std::string(kNotAsked)));
    return s->to_json().set("restarting", restart.under_way).set("restartFailure", std::move(failure));
  });
}

Answer service_restart() {
  return guarded("service_restart", [&]() -> Answer {
    auto r = service_ctl::restart();
    // Logged as the icon's menu logs its own: the log tells every restart asked and how it
    // ended, whichever asked it and whether or not anyone saw the window say so.
    if (!r) {
      const service_ctl::RestartFailure& f = r.error();
      if (f.under_way)
        applog::info("service restart not asked again: one asked earlier is under way");
      else
        applog::error(format("could not restart the service: {}", f.text));
      return common::err(Failure{f.text, f.under_way ? std::string(kUnderWay) : f.asked ? std::string() : std::string(kNotAsked)});
    }
    applog::info(format("service restart issued ({})", r->method));
    return r->to_json();
  });
}

Answer service_stop() { return common::err(not_ours("stop")); }

Answer service_start(const ServiceStartArgs&) { return common::err(not_ours("start")); }

Answer terminate_pid(const TerminatePidArgs& args) {
  return guarded("terminate_pid", [&]() -> Answer {
    // Milliseconds above the cap cannot be represented as a deadline; the cap is a day.
    std::uint64_t ms = args.graceful_timeout_ms.value_or(5000);
    auto cap = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(process_ctl::kMaxGraceful).count());
    auto graceful = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, cap)));
    auto r = process_ctl::terminate_once(args.pid, args.expected_exe, graceful);
    if (!r) return common::err(Failure{r.error().text, r.error().handed_over ? std::string(kHandedOver) : std::string()});
    return r->to_json();
  });
}

Answer process_running(std::uint32_t pid) {
  return guarded("process_running", [&]() -> Answer { return json::Value(process_ctl::running(pid)); });
}

Answer agent_cli_start(std::shared_ptr<host::Host> app, agent_cli::Runs& runs, const AgentCliStartArgs& args) {
  return guarded("agent_cli_start", [&]() -> Answer {
    auto id = agent_cli::start(std::move(app), runs, args.mode, args.payload, args.server, args.key);
    if (!id) return common::err(id.error());
    return json::Value(*id);
  });
}

Answer agent_cli_outcome(agent_cli::Runs& runs, const std::string& key) {
  return guarded("agent_cli_outcome", [&]() -> Answer { return agent_cli::outcome(runs, key).value_or(json::Value()); });
}

Answer agent_cli_cancel(agent_cli::Runs& runs, const AgentCliCancelArgs& args) {
  return guarded("agent_cli_cancel", [&]() -> Answer {
    auto sent = agent_cli::cancel(runs, args.run);
    if (!sent) return common::err(sent.error());
    return json::Value(*sent);
  });
}

json::Value clipboard_sharing() {
  json::Value v;
  applog::guard([] { return std::string("clipboard_sharing failed"); }, [&] { v = tri_state(tcc::clipboard_sharing()); });
  return v;
}

json::Value accessibility_granted() {
  json::Value v;
  applog::guard([] { return std::string("accessibility_granted failed"); }, [&] { v = tri_state(tcc::accessibility_granted()); });
  return v;
}

Answer stage_issue_screenshot(const StageScreenshotBody& body) {
  return guarded("stage_issue_screenshot", [&]() -> Answer {
    auto dir = attachments_dir();
    if (!dir) return common::err(dir.error());
    common::Result<issue_attachments::Staged, std::string> staged = common::err(std::string("expected a file path or image bytes"));
    if (const auto* bytes = std::get_if<std::string>(&body)) {
      staged = issue_attachments::stage_bytes(*dir, *bytes);
    } else {
      const json::Value* path = std::get<json::Value>(body).get("path");
      if (path && path->is_string()) staged = issue_attachments::stage_file(*dir, path->as_string());
    }
    if (!staged) return common::err(staged.error());
    return staged->to_json();
  });
}

Answer stage_issue_video(const StageIssueVideoArgs& args) {
  return guarded("stage_issue_video", [&]() -> Answer {
    auto dir = attachments_dir();
    if (!dir) return common::err(dir.error());
    auto staged = issue_attachments::stage_video(*dir, args.path, args.room);
    if (!staged) return common::err(staged.error());
    return staged->to_json();
  });
}

Answer discard_issue_screenshots(const DiscardIssueScreenshotsArgs& args) {
  return guarded("discard_issue_screenshots", [&]() -> Answer {
    auto dir = attachments_dir();
    if (!dir) return common::err(dir.error());
    auto removed = issue_attachments::discard(*dir, args.ids);
    if (!removed) return common::err(removed.error());
    return json::Value(*removed);
  });
}

namespace {

// This user's held reports as their document holds them ({} where there is none). It lies in
// a folder other accounts of the vellmar group may write to: only a plain file of this user's
// with no other name is read, since one planted by another would put its words, and its
// files, in this user's report.
common::Result<json::Value, std::string> read_held(const std::filesystem::path& document) {
  sys::Expect mine;
  mine.owner = ::geteuid();
  mine.single_link = true;
  auto held = json_io::read_json_once(document, mine);
  if (held) return std::move(held).value();
  const auto& e = held.error();
  if (e.kind != json_io::JsonIoError::Kind::Io) return common::err(e.display());
  return common::err(format("vellmar cannot read {}: {}", sys::lossy_utf8(document.native()), e.message));
}

// Every staged name a document holds, wherever it stands in it.
void staged_names_in(const json::Value& v, std::set<std::string>& out) {
  if (v.is_string() && issue_attachments::is_staged_name(v.as_string())) out.insert(v.as_string());
  if (v.is_array())
    for (const auto& e : v.as_array()) staged_names_in(e, out);
  if (v.is_object())
    for (const auto& [name, member] : v.as_object()) staged_names_in(member, out);
}

}  // namespace

std::string held_reports_document() { return format("tmp/held_issue_reports.{}.json", ::geteuid()); }

Answer read_held_reports() {
  return guarded("read_held_reports", [&]() -> Answer {
    auto root = paths::data_root();
    auto path = paths::resolve_in_root(root, held_reports_document());
    if (!path) return common::err(path.error());
    // As for any document: none in a folder that is not there, unknown in one this user
    // cannot look into.
    if (auto problem = paths::check_root(root)) {
      using Kind = paths::RootProblem::Kind;
      if (problem->kind == Kind::Missing || problem->kind == Kind::NotAFolder) return json::Value::object();
      if (problem->kind == Kind::Unreadable) return common::err(std::move(problem->text));
    }
    auto held = read_held(*path);
    if (!held) return common::err(held.error());
    return std::move(held).value();
  });
}

Answer issue_attachment_preview(const IssueAttachmentPreviewArgs& args) {
  return guarded("issue_attachment_preview", [&]() -> Answer {
    auto dir = attachments_dir();
    if (!dir) return common::err(dir.error());
    auto preview = issue_attachments::preview(*dir, args.id);
    if (!preview) return common::err(preview.error());
    return json::Value(*preview);
  });
}


Answer sweep_issue_attachments(agent_cli::Runs* runs, const SweepIssueAttachmentsArgs& args) {
  return guarded("sweep_issue_attachments", [&]() -> Answer {
    auto dir = attachments_dir();
    if (!dir) return common::err(dir.error());
    std::set<std::string> keep(args.keep.begin(), args.keep.end());
    if (runs) keep.merge(agent_cli::attachments_in_flight(*runs));
    // A held report keeps its files until it is sent or thrown away, whichever window or run
    // of the program held it. One that cannot be read may name any of them: none is cleared.
    auto held = paths::resolve_in_root(paths::data_root(), held_reports_document());
    if (!held) return common::err(held.error());
    auto reports = read_held(*held);
    if (!reports)
      return common::err(format("nothing was cleared: the reports held in {} cannot be read, so their files are kept ({})",
                                sys::lossy_utf8(held->native()), reports.error()));
    staged_names_in(*reports, keep);
    // What was written lately may be going out with a report of another program of this
    // user's on the data folder, or of this one before it was ended: kept until no report
    // taken then can still be sending it.
    auto written_before = std::chrono::system_clock::now() -
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(agent_cli::report_files_kept());
    auto removed = issue_attachments::sweep(*dir, keep, written_before);
    if (!removed) return common::err(removed.error());
    return json::Value(*removed);
  });
}

}  // namespace commands

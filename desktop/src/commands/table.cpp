#include "commands/table.h"

#include <cmath>
#include <functional>
#include <limits>

#include "applog/applog.h"
#include "common/text.h"
#include "paths/follow.h"
#include "paths/paths.h"
#include "seam/seam.h"
#include "shell_open/shell_open.h"
#include "startup_link/startup_link.h"
#include "sys/fs.h"
#include "sys/proc.h"
#include "tray/hostname.h"
#include "viewer_launch/viewer_launch.h"

namespace commands {

namespace json = common::json;
using common::format;

namespace {

constexpr std::size_t kMaxPageLogBytes = 4096;

#define ARG(var, expr)                                      \
  auto var##_decoded = (expr);                              \
  if (!var##_decoded) return common::err(var##_decoded.error()); \
  auto var = std::move(var##_decoded).value()

Answer nothing_or(common::Status<std::string> s) {
  if (!s) return common::err(s.error());
  return json::Value();
}

template <class T>
Answer value_or(common::Result<T, std::string> r) {
  if (!r) return common::err(r.error());
  return json::Value(std::move(r).value());
}

Answer unregistered(std::string_view state, std::string_view command) {
  return common::err(format("state `{}` is not managed for command `{}`", state, command));
}

#define LAYOUT(var, command)                                   \
  window_state::LayoutState* var = ctx.layout();               \
  if (!var) return unregistered("layout", command)

std::string cut_at_char(std::string_view message) {
  if (message.size() <= kMaxPageLogBytes) return std::string(message);
  std::size_t n = kMaxPageLogBytes;
  // A UTF-8 continuation byte means the cut lies inside a character.
  while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
  return std::string(message.substr(0, n));
}

applog::Level page_level(std::string_view level) {
  if (level == "error") return applog::Level::Error;
  if (level == "warn") return applog::Level::Warn;
  if (level == "debug") return applog::Level::Debug;
  return applog::Level::Info;
}

using Body_ = std::function<Answer(Context&, const Args&, const Body&)>;

struct Command {
  std::string_view name;
  Body_ run;
};

const Command kCommands[] = {
    {"resolved_appearance", [](Context& ctx, const Args&, const Body&) -> Answer {
       return json::Value(ctx.resolved_appearance());
     }},
    {"set_appearance_theme", [](Context& ctx, const Args& a, const Body&) -> Answer {
       LAYOUT(layout, "set_appearance_theme");
       ARG(theme, a.theme("theme"));
       if (!ctx.apply_theme(theme)) applog::warn("no main window to apply the appearance to");
       auto stored = layout->set_theme(theme);
       if (!stored) return common::err(stored.error());
       return json::Value(std::string(window_state::name(*stored)));
     }},
    {"appearance_theme", [](Context& ctx, const Args&, const Body&) -> Answer {
       LAYOUT(layout, "appearance_theme");
       return json::Value(std::string(window_state::name(layout->theme())));
     }},
    {"set_detail_section", [](Context& ctx, const Args& a, const Body&) -> Answer {
       LAYOUT(layout, "set_detail_section");
       ARG(section, a.text("section"));
       ARG(open, a.boolean("open"));
       return value_or(layout->set_detail_section(section, open));
     }},
    {"detail_sections", [](Context& ctx, const Args&, const Body&) -> Answer {
       LAYOUT(layout, "detail_sections");
       return layout->detail_sections().to_json();
     }},
    {"set_sidebar_collapsed", [](Context& ctx, const Args& a, const Body&) -> Answer {
       LAYOUT(layout, "set_sidebar_collapsed");
       ARG(collapsed, a.boolean("collapsed"));
       return value_or(layout->set_sidebar_collapsed(collapsed));
     }},
    {"sidebar_collapsed", [](Context& ctx, const Args&, const Body&) -> Answer {
       LAYOUT(layout, "sidebar_collapsed");
       return json::Value(layout->sidebar_collapsed());
     }},
    {"set_sidebar_width", [](Context& ctx, const Args& a, const Body&) -> Answer {
       LAYOUT(layout, "set_sidebar_width");
       ARG(width, a.number("width"));
       return value_or(layout->set_sidebar_width(width));
     }},
    {"sidebar_width", [](Context& ctx, const Args&, const Body&) -> Answer {
       LAYOUT(layout, "sidebar_width");
       return json::Value(layout->sidebar_width());
     }},
    {"log_event", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(level, a.text("level"));
       ARG(message, a.text("message"));
       auto lv = page_level(level);
       if (applog::enabled(lv))
         common::log::write(lv, "vellmar_desktop::commands", common::escape_control("[ui] " + cut_at_char(message)));
       return json::Value();
     }},
    {"open_kavro_viewer", [](Context&, const Args&, const Body&) -> Answer {
       return nothing_or(viewer_launch::open_picker());
     }},
    {"kavro_viewer_installed", [](Context&, const Args&, const Body&) -> Answer {
       return json::Value(viewer_launch::viewer_exe_path().has_value());
     }},
    {"discard_issue_screenshots", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(ids, a.texts("ids"));
       return discard_issue_screenshots({std::move(ids)});
     }},
    {"sweep_issue_attachments", [](Context& ctx, const Args& a, const Body&) -> Answer {
       ARG(keep, a.texts("keep"));
       return sweep_issue_attachments(ctx.runs(), {std::move(keep)});
     }},
    {"held_reports_document", [](Context&, const Args&, const Body&) -> Answer {
       return json::Value(held_reports_document());
     }},
    {"read_held_reports", [](Context&, const Args&, const Body&) -> Answer { return read_held_reports(); }},
    // Who sends a held report, as its mark in the data folder names the sender: this program.
    {"report_sender", [](Context&, const Args&, const Body&) -> Answer { return json::Value(sys::proc::self_id()); }},
    // How the send marked `by` a sender under `key` stands: {"event":"running"} while that
    // sender runs (it takes the mark away as its send ends); {"event":"following"} where the
    // sender went before the send's end was kept and its request is still in the service's
    // folder: this program carries it on under the key (agent_cli_outcome tells its end); null
    // where nothing of it is there (it may have been sent).
    {"report_send_outcome", [](Context& ctx, const Args& a, const Body&) -> Answer {
       agent_cli::Runs* runs = ctx.runs();
       if (!runs) return unregistered("runs", "report_send_outcome");
       ARG(by, a.text("by"));
       ARG(key, a.text("key"));
       if (sys::proc::alive(by)) return json::Value::object().set("event", "running");
       auto followed = agent_cli::follow_send(ctx.host(), *runs, key);
       if (!followed) return common::err(followed.error());
       return *followed ? json::Value::object().set("event", "following") : json::Value();
     }},
    // The page has kept how the send under `key` ended (in the data folder, or nowhere it could
    // be lost): the service's folder lets its request and answer go.
    {"report_send_settled", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(key, a.text("key"));
       return nothing_or(seam::take_out(paths::data_root(), key));
     }},
    {"issue_attachment_preview", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(id, a.text("id"));
       return issue_attachment_preview({std::move(id)});
     }},
    {"stage_issue_video", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(path, a.path("path"));
       ARG(room, a.u64("room"));
       return stage_issue_video({std::move(path), room});
     }},
    {"stage_issue_screenshot", [](Context&, const Args&, const Body& body) -> Answer {
       if (const auto* bytes = std::get_if<std::string>(&body)) return stage_issue_screenshot(StageScreenshotBody(*bytes));
       return stage_issue_screenshot(StageScreenshotBody(std::get<json::Value>(body)));
     }},
    {"open_external_url", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(url, a.text("url"));
       auto link = shell_open::web_link(url);
       if (!link) return common::err(link.error());
       return nothing_or(shell_open::launch(*link));
     }},
    {"open_vellmar_path", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(path, a.path("path"));
       return nothing_or(shell_open::open_in_tree(path));
     }},
    {"agent_cli_cancel", [](Context& ctx, const Args& a, const Body&) -> Answer {
       agent_cli::Runs* runs = ctx.runs();
       if (!runs) return unregistered("runs", "agent_cli_cancel");
       ARG(run, a.text("run"));
       return agent_cli_cancel(*runs, {std::move(run)});
     }},
    {"agent_cli_runs", [](Context& ctx, const Args&, const Body&) -> Answer {
       agent_cli::Runs* runs = ctx.runs();
       if (!runs) return unregistered("runs", "agent_cli_runs");
       return agent_cli::in_flight(*runs);
     }},
    {"agent_cli_start", [](Context& ctx, const Args& a, const Body&) -> Answer {
       agent_cli::Runs* runs = ctx.runs();
       if (!runs) return unregistered("runs", "agent_cli_start");
       ARG(mode, a.text("mode"));
       ARG(payload, a.optional_json("payload"));
       ARG(server, a.optional_text("server"));
       ARG(key, a.optional_text("key"));
       return agent_cli_start(ctx.host(), *runs, {std::move(mode), std::move(payload), std::move(server), std::move(key)});
     }},
    {"agent_cli_seen", [](Context& ctx, const Args& a, const Body&) -> Answer {
       agent_cli::Runs* runs = ctx.runs();
       if (!runs) return unregistered("runs", "agent_cli_seen");
       ARG(run, a.text("run"));
       return json::Value(agent_cli::seen(*runs, run));
     }},
    {"agent_cli_outcome", [](Context& ctx, const Args& a, const Body&) -> Answer {
       agent_cli::Runs* runs = ctx.runs();
       if (!runs) return unregistered("runs", "agent_cli_outcome");
       ARG(key, a.text("key"));
       return agent_cli_outcome(*runs, key);
     }},
    {"terminate_pid", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(pid, a.u32("pid"));
       ARG(exe, a.text("expectedExe"));
       ARG(grace, a.optional_u64("gracefulTimeoutMs"));
       return terminate_pid({pid, std::move(exe), grace});
     }},
    {"process_running", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(pid, a.u32("pid"));
       return process_running(pid);
     }},
    {"service_restart", [](Context&, const Args&, const Body&) -> Answer { return service_restart(); }},
    {"service_stop", [](Context&, const Args&, const Body&) -> Answer { return service_stop(); }},
    {"service_start", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(allow, a.boolean("allowElevation"));
       return service_start({allow});
     }},
    {"service_status", [](Context&, const Args&, const Body&) -> Answer { return service_status(); }},
    {"write_vellmar_json", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(path, a.path("path"));
       ARG(value, a.any("json"));
       // A document that held null was read as null: that is what the change was made from,
       // not the absence that makes a write unconditional.
       ARG(made_from, a.given_json("madeFrom"));
       return write_vellmar_json({std::move(path), std::move(value), std::move(made_from)});
     }},
    {"document_write_problem", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(path, a.path("path"));
       return document_write_problem({std::move(path)});
     }},
    {"read_vellmar_json", [](Context&, const Args& a, const Body&) -> Answer {
       ARG(path, a.path("path"));
       return read_vellmar_json({std::move(path)});
     }},
    {"set_startup_link", [](Context& ctx, const Args& a, const Body&) -> Answer {
       ARG(enabled, a.boolean("enabled"));
       if (enabled) {
         auto r = startup_link::enable();
         if (!r) return common::err(r.error());
       } else {
         auto r = startup_link::disable();
         if (!r) return common::err(r.error());
       }
       ctx.refresh_tray();
       return json::Value(startup_link::is_enabled());
     }},
    {"startup_link_enabled", [](Context&, const Args&, const Body&) -> Answer {
       return json::Value(startup_link::is_enabled());
     }},
    {"request_clipboard_sharing", [](Context&, const Args&, const Body&) -> Answer {
       if (auto started = tcc::request_clipboard_sharing(); !started)
         applog::warn(format("clipboard sharing: the read from the banner did not start: {}", started.error()));
       return nothing_or(shell_open::open_settings(shell_open::Pane::Pasteboard));
     }},
    {"clipboard_sharing", [](Context&, const Args&, const Body&) -> Answer { return clipboard_sharing(); }},
    {"request_accessibility", [](Context&, const Args&, const Body&) -> Answer {
       bool now = tcc::request_post_event_access();
       applog::info(format("accessibility: asked from the banner, answer now {}", now ? "true" : "false"));
       return nothing_or(shell_open::open_settings(shell_open::Pane::Accessibility));
     }},
    {"accessibility_granted", [](Context&, const Args&, const Body&) -> Answer { return accessibility_granted(); }},
    {"open_screen_recording_settings", [](Context&, const Args&, const Body&) -> Answer {
       return nothing_or(shell_open::open_settings(shell_open::Pane::ScreenCapture));
     }},
    {"screen_recording_granted", [](Context& ctx, const Args&, const Body&) -> Answer {
       return json::Value(ctx.screen().preflight());
     }},
    {"hostname", [](Context&, const Args&, const Body&) -> Answer { return json::Value(tray::hostname()); }},
    {"launch_args", [](Context& ctx, const Args&, const Body&) -> Answer {
       json::Value list = json::Value::array();
       // A flag whose dialog was closed opens it no more (a page loaded again, after a
       // cancelled restart countdown, must not count down afresh).
       Kept* kept = ctx.kept();
       for (const auto& a : kept ? kept->own_args(ctx.launch_args()) : ctx.launch_args()) list.push(json::Value(sys::lossy_utf8(a)));
       return list;
     }},
    {"vellmar_data_root", [](Context&, const Args&, const Body&) -> Answer {
       return json::Value(sys::lossy_utf8(paths::data_root().native()));
     }},
    {"data_root_problem", [](Context&, const Args&, const Body&) -> Answer {
       // What the follower saw, as its change events tell it: the page's own reads then never
       // leave the notice on a state that passed between two of its looks.
       auto problem = paths::seen_problem(paths::data_root());
       return problem ? json::Value(*problem) : json::Value();
     }},
    {"request_problem", [](Context&, const Args&, const Body&) -> Answer {
       auto problem = seam::request_problem(paths::data_root());
       return problem ? json::Value(*problem) : json::Value();
     }},
    {"tray_host_present", [](Context& ctx, const Args&, const Body&) -> Answer {
       return json::Value(ctx.tray_host_present());
     }},
    {"exit_app", [](Context& ctx, const Args& a, const Body&) -> Answer {
       ARG(confirmed, a.optional_bool("confirmed"));
       return nothing_or(ctx.exit_app(confirmed));
     }},
    {"keep_draft", [](Context& ctx, const Args& a, const Body&) -> Answer {
       Kept* kept = ctx.kept();
       if (!kept) return unregistered("kept", "keep_draft");
       ARG(name, a.text("name"));
       ARG(draft, a.any("draft"));
       return nothing_or(kept->keep(name, draft));
     }},
    {"kept_drafts", [](Context& ctx, const Args&, const Body&) -> Answer {
       Kept* kept = ctx.kept();
       if (!kept) return unregistered("kept", "kept_drafts");
       return kept->drafts();
     }},
    {"armed_launch", [](Context& ctx, const Args& a, const Body&) -> Answer {
       Kept* kept = ctx.kept();
       if (!kept) return unregistered("kept", "armed_launch");
       ARG(flag, a.text("flag"));
       auto argv = kept->armed(flag);
       if (!argv) return json::Value();
       json::Value list = json::Value::array();
       for (const auto& arg : *argv) list.push(json::Value(sys::lossy_utf8(arg)));
       return list;
     }},
    {"dismiss_launch", [](Context& ctx, const Args& a, const Body&) -> Answer {
       Kept* kept = ctx.kept();
       if (!kept) return unregistered("kept", "dismiss_launch");
       ARG(flag, a.text("flag"));
       ARG(argv, a.texts("argv"));
       // The prompt is closed: how a restart asked from it ended is not shown again.
       if (flag == "--restart-prompt" && ctx.runs()) agent_cli::forget_restart(*ctx.runs());
       std::vector<std::string> own;
       for (const auto& arg : ctx.launch_args()) own.push_back(sys::lossy_utf8(arg));
       // As a page was given them: whole, or without a flag whose dialog closed before.
       if (argv == own || argv == kept->own_args(own)) kept->dismiss_own(flag);
       return json::Value(kept->dismiss(flag, argv));
     }},
};

const Command* find(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

bool known(std::string_view name) { return find(name) != nullptr; }

std::string not_found(std::string_view name) { return format("Command {} not found", name); }

Answer call(Context& ctx, std::string_view name, const Body& body) {
  const Command* c = find(name);
  if (!c) return common::err(not_found(name));
  Args args(c->name, body);
  return c->run(ctx, args, body);
}

// ---------------------------------------------------------------- decoding

std::string describe(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return format("boolean `{}`", v.as_bool() ? "true" : "false");
    case json::Kind::Integer: return format("integer `{}`", json::write(v));
    case json::Kind::Float: return format("floating point `{}`", json::write(v));
    case json::Kind::String: return format("string {}", json::write(v));
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "value";
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

common::Result<const json::Value*, std::string> Args::member(std::string_view key, bool optional) const {
  if (std::holds_alternative<std::string>(body_))
    return common::err(invalid(
        key, format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  const json::Value& obj = std::get<json::Value>(body_);
  const json::Value* v = obj.is_object() ? obj.get(key) : nullptr;
  if (!v && !optional) return common::err(invalid(key, format("command {} missing required key {}", command_, key)));
  return v;
}

#define MEMBER(var, key, optional)                  \
  auto var##_m = member(key, optional);             \
  if (!var##_m) return common::err(var##_m.error()); \
  const json::Value* var = *var##_m

common::Result<std::string, std::string> Args::text(std::string_view key) const {
  MEMBER(v, key, false);
  if (!v->is_string()) return common::err(invalid(key, format("invalid type: {}, expected a string", describe(*v))));
  return v->as_string();
}

common::Result<std::string, std::string> Args::path(std::string_view key) const {
  auto t = text(key);
  if (t && t->find('\0') != std::string::npos)
    return common::err(invalid(key, "invalid value: a string holding a NUL byte, expected a path"));
  return t;
}

common::Result<bool, std::string> Args::boolean(std::string_view key) const {
  MEMBER(v, key, false);
  if (!v->is_bool()) return common::err(invalid(key, format("invalid type: {}, expected a boolean", describe(*v))));
  return v->as_bool();
}

common::Result<double, std::string> Args::number(std::string_view key) const {
  MEMBER(v, key, false);
  if (!v->is_number()) return common::err(invalid(key, format("invalid type: {}, expected f64", describe(*v))));
  return *v->as_f64();
}

common::Result<std::uint64_t, std::string> Args::u64(std::string_view key) const {
  MEMBER(v, key, false);
  if (!v->is_number()) return common::err(invalid(key, format("invalid type: {}, expected u64", describe(*v))));
  auto n = v->as_u64();
  if (!n) return common::err(invalid(key, format("invalid value: {}, expected u64", describe(*v))));
  return *n;
}

common::Result<std::uint32_t, std::string> Args::u32(std::string_view key) const {
  MEMBER(v, key, false);
  if (!v->is_number()) return common::err(invalid(key, format("invalid type: {}, expected u32", describe(*v))));
  auto n = v->as_u64();
  if (!n || *n > std::numeric_limits<std::uint32_t>::max())
    return common::err(invalid(key, format("invalid value: {}, expected u32", describe(*v))));
  return static_cast<std::uint32_t>(*n);
}

common::Result<std::optional<std::uint64_t>, std::string> Args::optional_u64(std::string_view key) const {
  MEMBER(v, key, true);
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  auto n = u64(key);
  if (!n) return common::err(n.error());
  return std::optional<std::uint64_t>(*n);
}

common::Result<std::optional<bool>, std::string> Args::optional_bool(std::string_view key) const {
  MEMBER(v, key, true);
  if (!v || v->is_null()) return std::optional<bool>();
  auto b = boolean(key);
  if (!b) return common::err(b.error());
  return std::optional<bool>(*b);
}

common::Result<std::optional<std::string>, std::string> Args::optional_text(std::string_view key) const {
  MEMBER(v, key, true);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto t = text(key);
  if (!t) return common::err(t.error());
  return std::optional<std::string>(*t);
}

common::Result<std::optional<json::Value>, std::string> Args::optional_json(std::string_view key) const {
  MEMBER(v, key, true);
  if (!v || v->is_null()) return std::optional<json::Value>();
  return std::optional<json::Value>(*v);
}

common::Result<std::optional<json::Value>, std::string> Args::given_json(std::string_view key) const {
  MEMBER(v, key, true);
  if (!v) return std::optional<json::Value>();
  return std::optional<json::Value>(*v);
}

common::Result<json::Value, std::string> Args::any(std::string_view key) const {
  MEMBER(v, key, false);
  return *v;
}

common::Result<std::vector<std::string>, std::string> Args::texts(std::string_view key) const {
  MEMBER(v, key, false);
  if (!v->is_array()) return common::err(invalid(key, format("invalid type: {}, expected a sequence", describe(*v))));
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return common::err(invalid(key, format("invalid type: {}, expected a string", describe(e))));
    out.push_back(e.as_string());
  }
  return out;
}

common::Result<window_state::ThemeChoice, std::string> Args::theme(std::string_view key) const {
  MEMBER(v, key, false);
  if (v->is_string())
    if (auto c = window_state::theme_from_name(v->as_string())) return *c;
  return common::err(invalid(key, format("unknown variant {}, expected one of `system`, `dark`, `light`",
                                         v->is_string() ? "`" + v->as_string() + "`" : describe(*v))));
}

}  // namespace commands

// The page's native commands: one table of names, each with its argument decoding and its
// body. A known command's arguments are decoded before its body starts; the first bad
// argument answers the decoding text and nothing runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_cli/agent_cli.h"
#include "commands/job_control.h"
#include "commands/kept.h"
#include "common/json.h"
#include "host/host.h"
#include "tcc/tcc.h"
#include "window_state/window_state.h"

namespace commands {

// What the bodies need from the running application.
class Context {
 public:
  virtual ~Context() = default;
  virtual std::shared_ptr<host::Host> host() = 0;
  virtual agent_cli::Runs* runs() = 0;
  virtual window_state::LayoutState* layout() = 0;
  // "dark" or "light": what the main window draws now ("dark" when it cannot be asked).
  virtual std::string resolved_appearance() = 0;
  // Applies the choice to the main window; false when there is no main window.
  virtual bool apply_theme(window_state::ThemeChoice choice) = 0;
  // Asks the menu-bar monitor to repaint and re-read the login item (when it runs).
  virtual void refresh_tray() = 0;
  virtual const std::vector<std::string>& launch_args() = 0;
  virtual tcc::ScreenAccess& screen() = 0;
  // Whether a notification area shows the program's icon now (with it, its menu can end the
  // program). Without an application around it there is none.
  virtual bool tray_host_present() { return false; }
  // The explicit exit of the icon's menu, started; it ends the program a moment later. A
  // program that keeps what the person wrote asks the page first instead, unless the person
  // answered: `confirmed` true exits, false stays (and lets the question go).
  virtual common::Status<std::string> exit_app(std::optional<bool> confirmed) {
    (void)confirmed;
    return common::err(std::string("there is no application to end"));
  }
  // What the program keeps for its page (none without an application around it).
  virtual Kept* kept() { return nullptr; }
};

// The argument object, or the raw bytes of a fetch call.
using Body = std::variant<common::json::Value, std::string>;

bool known(std::string_view name);
// "Command {} not found" for an unknown name.
std::string not_found(std::string_view name);
// Decodes and runs one call; blocks for as long as its body does.
Answer call(Context& ctx, std::string_view name, const Body& body);

// The argument decoder, exposed for its texts.
class Args {
 public:
  Args(std::string_view command, const Body& body) : command_(command), body_(body) {}
  common::Result<std::string, std::string> text(std::string_view key) const;
  // A text that names a file: a NUL byte would cut it short, so it is refused.
  common::Result<std::string, std::string> path(std::string_view key) const;
  common::Result<bool, std::string> boolean(std::string_view key) const;
  common::Result<double, std::string> number(std::string_view key) const;
  common::Result<std::uint32_t, std::string> u32(std::string_view key) const;
  common::Result<std::uint64_t, std::string> u64(std::string_view key) const;
  common::Result<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const;
  common::Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  common::Result<std::optional<bool>, std::string> optional_bool(std::string_view key) const;
  common::Result<std::optional<common::json::Value>, std::string> optional_json(std::string_view key) const;
  // Absent: none; present, whatever it is (null included): that value.
  common::Result<std::optional<common::json::Value>, std::string> given_json(std::string_view key) const;
  common::Result<common::json::Value, std::string> any(std::string_view key) const;
  common::Result<std::vector<std::string>, std::string> texts(std::string_view key) const;
  common::Result<window_state::ThemeChoice, std::string> theme(std::string_view key) const;

 private:
  // The member, null when absent; the decoding failure for a bytes body or a missing key.
  common::Result<const common::json::Value*, std::string> member(std::string_view key, bool optional) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const Body& body_;
};

// How the JSON reader names a value it did not expect: `string "x"`, `integer `5``, ...
std::string describe(const common::json::Value& v);

}  // namespace commands

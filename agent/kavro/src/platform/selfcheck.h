// The permission self-checks: what this process may do on the display it runs on,
// printed as one compact JSON line. No check fails the report: every outcome is a value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace platform::macos {

struct SelfCheck {
  bool screen_capture_preflight = false;
  std::string shareable_content = "skipped";  // "ok", "denied", "error:timeout", "error:<code>", "skipped"
  uint64_t displays = 0;
  bool post_event_preflight = false;
  bool ax_trusted = false;
  std::string local_network_send;  // "ok" or "error:<errno>"
  uint32_t pid = 0;
  std::string to_json() const;
};

struct Grants {
  bool screen_capture_preflight = false;
  bool post_event_preflight = false;
  bool ax_trusted = false;
  std::optional<std::string> pasteboard_access;
  std::string to_json() const;
};

struct PasteOnce {
  std::optional<std::string> pasteboard_access;
  std::string to_json() const;
};

// `force` asks for the shareable content even without the screen-capture grant.
SelfCheck selfcheck(bool force);
Grants grants();

// Writes `json` and a newline to `out`: 0, or 20 after printing the failure on
// standard error when it cannot be written. The command line's exit code.
int print_report(const std::string& json, std::FILE* out = stdout);

// "selfcheck" (or with --force) and "selfcheck --grants", printed; the exit code.
int run_selfcheck(bool force, std::FILE* out = stdout);
int run_grants(std::FILE* out = stdout);

}  // namespace platform::macos

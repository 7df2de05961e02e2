// This subsystem's log lines, through the process logger: the text is formatted by the
// caller and control bytes from outside input are escaped here, so a file name or an
// answer line cannot start a new log line.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "common/log.h"

namespace applog {

using Level = common::log::Level;

inline constexpr std::string_view kTarget = "vellmar_desktop";

void write(Level level, std::string_view line);
inline bool enabled(Level level) { return common::log::enabled(level); }
inline void debug(std::string_view line) { write(Level::Debug, line); }
inline void info(std::string_view line) { write(Level::Info, line); }
inline void warn(std::string_view line) { write(Level::Warn, line); }
inline void error(std::string_view line) { write(Level::Error, line); }

// Runs a thread's or command's body so that nothing it throws leaves it: a failure is
// logged at error level as "<label()>: <what>". The label is built only then.
template <class Label, class Body>
bool guard(Label&& label, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& ex) {
    try {
      error(std::string(label()) + ": " + ex.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      error(std::string(label()) + ": an unknown exception");
    } catch (...) {
    }
  }
  return false;
}

}  // namespace applog

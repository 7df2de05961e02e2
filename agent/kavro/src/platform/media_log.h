// Log lines of the encoder's files, through the process logger (common/log.h). Every other
// media module calls common::log with the target "vellmar_kavro::media" itself; the encoder
// moves over with its own next change, and this header goes with it.
#pragma once

#include <string>

#include "common/log.h"

namespace platform::media_log {

inline constexpr const char* kTarget = "vellmar_kavro::media";

inline void debug(const std::string& line) { common::log::write(common::log::Level::Debug, kTarget, line); }
inline void info(const std::string& line) { common::log::write(common::log::Level::Info, kTarget, line); }
inline void warn(const std::string& line) { common::log::write(common::log::Level::Warn, kTarget, line); }
inline void error(const std::string& line) { common::log::write(common::log::Level::Error, kTarget, line); }

}  // namespace platform::media_log

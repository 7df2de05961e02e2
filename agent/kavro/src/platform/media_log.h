// Log lines of the media modules, through the process logger (common/log.h).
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

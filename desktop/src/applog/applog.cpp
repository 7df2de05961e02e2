#include "applog/applog.h"

#include "common/text.h"

namespace applog {

void write(Level level, std::string_view line) {
  if (!common::log::enabled(level)) return;
  common::log::write(level, kTarget, common::escape_control(line));
}

}  // namespace applog

// What the modules of service and job control need from the application shell: event
// delivery to the page, the display list and notifications. The shell implements it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace host {

class Host {
 public:
  virtual ~Host() = default;
  // Sends the event to every listener of the page; the shell's error text when refused.
  virtual common::Status<std::string> emit(std::string_view event, const common::json::Value& payload) = 0;
  // The number of displays, none when the shell cannot list them.
  virtual std::optional<std::size_t> display_count() = 0;
  // Shows one notification; the facility's error text when refused.
  virtual common::Status<std::string> notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace host

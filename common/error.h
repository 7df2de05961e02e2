// A failure as a value: what kind of failure, for callers to branch on, and its text, for
// the logs. Each module names its own kinds and its own Error from this template.
//
//   enum class ErrorKind : std::uint8_t { Other, Offer, ... };
//   using Error = common::Error<ErrorKind>;
//   return common::err(Error{"the offer has no media sections", ErrorKind::Offer});
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace common {

template <class Kind>
struct Error {
  std::string message;
  Kind kind{};

  // The same failure seen from the layer above: its kind kept, "what: " before the text.
  Error within(std::string_view what) const& { return Error{std::string(what) + ": " + message, kind}; }

  // Logs and test failures print the text.
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }
};

}  // namespace common

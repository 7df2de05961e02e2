// The room transport as the room client sees it, and what one poll of it yields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace kavro::signal::client {

struct IncomingText {
  std::string text;
};
struct IncomingBinary {};
struct IncomingClosed {
  std::uint16_t code = 0;
  std::string reason;  // already cut to visible ASCII
};
using Incoming = std::variant<IncomingText, IncomingBinary, IncomingClosed>;

class SignalTransport {
 public:
  virtual ~SignalTransport() = default;
  // Error text "signaling send failed: {kind}".
  virtual common::Status<std::string> send_text(std::string_view text) = 0;
  // Never fails.
  virtual void close(std::uint16_t code, std::string_view reason) = 0;
};

}  // namespace kavro::signal::client

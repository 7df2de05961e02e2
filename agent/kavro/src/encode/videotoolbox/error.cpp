#include "encode/videotoolbox/error.h"

#include "common/text.h"

namespace encode::videotoolbox {

std::string VtError::message() const {
  switch (kind) {
    case Kind::NoEncoder:
      return common::format("no {} encoder on this mac", to_string(codec));
    case Kind::Api:
      return common::format("{} failed: status {}", call, status);
    case Kind::SizeChanged:
      return common::format("frame is {}x{}, the encoder was opened for {}x{}", got_width, got_height, want_width,
                            want_height);
    case Kind::NoPixelBuffer:
      return "frame carries no pixel buffer";
    case Kind::Malformed:
      return common::format("the encoder's output is malformed: {}", text);
  }
  return "";
}

Error VtError::to_error() const {
  static constexpr ErrorKind kKinds[] = {ErrorKind::NoEncoder, ErrorKind::Refused, ErrorKind::SizeChanged,
                                         ErrorKind::NoPixelBuffer, ErrorKind::Malformed};
  return Error{message(), kKinds[static_cast<int>(kind)]};
}

}  // namespace encode::videotoolbox

// The items that travel between the session loop and its worker threads, and the
// capacities of their queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "model/display_geometry.h"
#include "common/queue.h"
#include "encode/caps.h"
#include "encode/encoder.h"
#include "session/host/tiers.h"
#include "model/outcome.h"
#include "signal/messages/channel.h"
#include "transport/admit.h"

namespace session::host {

// From the capture and input threads to start-up, then to the session loop.
namespace from_worker {
struct Opened {
  std::uint32_t width = 0, height = 0;
};
struct Stopped {
  Outcome outcome = Outcome::CaptureUnavailable;
};
struct StoppedAtHost {};
struct Frame {
  std::unique_ptr<encode::EncodedFrame> frame;
};
struct Cursor {
  kavro::signal::messages::channel::Cursor record;
};
struct SourceResized {
  std::uint32_t width = 0, height = 0;
  // Where the captured display now lies on the desktop, in pixels: the pointer space of
  // the viewers' input follows it.
  capture::Rect rect;
};
struct Encoder {
  std::string name;
};
struct Codecs {
  std::vector<encode::CodecCaps> caps;
};
struct ParentGone {};
}  // namespace from_worker
using FromWorker = std::variant<from_worker::Opened, from_worker::Stopped, from_worker::StoppedAtHost,
                                from_worker::Frame, from_worker::Cursor, from_worker::SourceResized,
                                from_worker::Encoder, from_worker::Codecs, from_worker::ParentGone>;

// From the session loop (and start-up) to the capture thread.
namespace to_capture {
struct SetTiers {
  std::vector<TierEncode> tiers;
};
struct Keyframe {
  encode::Codec codec = encode::Codec::H264;
};
struct ResendCursorShape {};
struct SelectDisplay {
  capture::OutputInfo output;
};
struct Pause {};
struct Resume {};
struct Stop {};
}  // namespace to_capture
using ToCapture = std::variant<to_capture::SetTiers, to_capture::Keyframe, to_capture::ResendCursorShape,
                               to_capture::SelectDisplay, to_capture::Pause, to_capture::Resume, to_capture::Stop>;

// A viewer's remote candidate on its way through the resolver thread.
struct ToResolver {
  std::string viewer;
  std::string line;
};
struct FromResolver {
  std::string viewer;
  std::variant<std::string, transport::ice_policy::DropReason> result;  // the admitted line, or why not
};

inline constexpr std::size_t kFromWorkerCapacity = 64;
inline constexpr std::size_t kToCaptureCapacity = 8;
inline constexpr std::size_t kToInputCapacity = 256;
inline constexpr std::size_t kToResolverCapacity = 32;
inline constexpr std::size_t kFromResolverCapacity = 32;

}  // namespace session::host

// One admitted viewer as the session loop keeps it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "encode/encoder.h"
#include "session/host/pacing.h"
#include "session/host/ports.h"
#include "transport/governor.h"
#include "transport/ice_policy.h"

namespace session::host {

struct Viewer {
  // Ceiling (auto bitrate, 60 fps, native), floor an eighth of it, a ladder for a picture of
  // `picture_height`; the fresh viewer's feedback watch starts at `now`.
  Viewer(std::string id, std::uint32_t auto_bitrate, std::uint32_t picture_height, Instant now);

  transport::governor::Governor governor;
  std::unique_ptr<Peer> peer;
  std::string id;
  std::optional<std::uint32_t> last_frame_sent;
  FeedbackWatch feedback;
  std::optional<Instant> last_ping;
  // The last data-channel message from the viewer, of any kind.
  Instant last_record{};
  transport::ice_policy::IcePolicy ice;
  std::uint64_t frames_at_window = 0;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> last_size;
  encode::Codec codec = encode::Codec::H264;
  bool joined = false;
  bool control_open = false;
  bool relay_path = false;
  // The denial reasons already reported for the viewer (a bit per reason).
  std::uint32_t denials_reported = 0;
  // Set by the loop (an "idr" record, a link that was down): only key frames until one lands.
  bool waiting_key = false;

  bool connected() const { return peer && peer->connected(); }
};

// 20 Mbit/s up to 2.5 million captured pixels, 80 Mbit/s above.
std::uint32_t auto_bitrate(std::uint32_t width, std::uint32_t height);

}  // namespace session::host

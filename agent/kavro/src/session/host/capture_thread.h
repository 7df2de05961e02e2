// The capture thread "kavro-capture": captures the chosen display, encodes one stream per
// tier, samples the pointer for the cursor records, and follows the session loop's
// commands (tiers, key frames, display, pause). Everything it makes goes to the loop with
// sends that never wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/frame.h"
#include "capture/pixel_transfer.h"
#include "model/display_geometry.h"
#include "common/queue.h"
#include "encode/caps.h"
#include "encode/encoder.h"
#include "encode/select.h"
#include "session/host/pacing.h"
#include "session/host/queues.h"
#include "session/host/session_clock.h"

namespace session::host {

struct CaptureCtx {
  capture::OutputInfo display;
  std::vector<encode::BackendCaps> backends;
  common::queue::Sender<FromWorker> to_loop;
  common::queue::Receiver<ToCapture> commands;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> frame_drops;
  SessionClock clock;
  encode::select::Compiled compiled = encode::select::system_backends();
};

// One tier's encoding state.
struct TierPass {
  Instant last_encode{};
  RateGate gate;
  std::unique_ptr<encode::Encoder> encoder;
  std::optional<std::string> pending_backend;  // until the encoder's first good encode
  std::optional<gpu::vt_transfer::PixelTransfer> scaler;
  TierEncode settings;
  bool force_key = true;

  void drop_encoder() {
    encoder.reset();
    pending_backend.reset();
    scaler.reset();
    force_key = true;
  }
};

// Keeps each codec's pass (moving its bitrate without a key frame when only that changed),
// makes passes for new codecs and ends the others.
void apply_tiers(std::vector<TierPass>& passes, const std::vector<TierEncode>& tiers, Instant now);

// Moves the frame into the loop's queue; false (and one more drop counted) when refused.
bool hand_over(common::queue::Sender<FromWorker>& to_loop, std::atomic<std::uint64_t>& drops,
               encode::EncodedFrame frame);

void capture_thread(CaptureCtx ctx);

// The "profile-level-id" of the H.264 stream the tier encoders send at most (the captured
// size within the codec's limits, 60 frames a second, `bitrate`), read from the SPS of one
// frame encoded by the backend that would encode it; empty when no H.264 encoder opens.
// The answer to an H.264 viewer names it: lower tiers send the same profile at a level no
// higher.
std::string h264_profile_level_id(std::vector<encode::BackendCaps> backends, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t bitrate,
                                  const encode::select::Compiled& compiled = encode::select::system_backends());

}  // namespace session::host

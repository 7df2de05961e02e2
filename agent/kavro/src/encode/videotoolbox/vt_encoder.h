#pragma once
// The system encoder session: one compression session per encoder tier, tuned for
// interactive latency (real time, no reordering, no frame delay, speed over quality,
// key frames only on request), warmed up with one frame before it is handed out, and
// rate-limited to one frame's share of the average rate per frame interval.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "encode/compression/session.h"
#include "encode/encoder.h"
#include "encode/videotoolbox/error.h"
#include "encode/videotoolbox/output.h"

namespace encode::videotoolbox {

namespace cmp = encode::compression;

uint32_t codec_type(Codec c);

struct Listed {
  std::optional<uint32_t> instance_limit;
  uint32_t codec_type = 0;
  bool hardware = false;
};

struct SessionInfo {
  std::vector<std::pair<std::string, int32_t>> refused;
  bool hardware = false;
  bool low_latency = false;
  // "the hardware encoder, low-latency rate control off"
  std::string describe() const;
};

// Dictionary reads: a number that converts to a 64-bit signed integer, and a boolean
// that is present and true.
std::optional<int64_t> number(const cmp::Dictionary& d, const std::string& key);
bool boolean(const cmp::Dictionary& d, const std::string& key);

// The encoder list as read from `system` (uncached), and the process's cached one.
std::vector<Listed> read_encoder_list(cmp::System& system);
const std::vector<Listed>& encoder_list();

// Sets the average rate and, with `limits`, a window of one frame interval holding one
// frame's share of it. Returns the DataRateLimits status (0 when not set or accepted).
common::Result<int32_t, VtError> set_rate(cmp::Session& session, uint32_t bits_per_second, uint32_t fps,
                                          bool limits);

class VtEncoder final : public Encoder {
 public:
  using Opened = std::pair<std::unique_ptr<VtEncoder>, SessionInfo>;
  static common::Result<Opened, VtError> open_on(cmp::System& system, const EncoderParams& params, bool hardware);
  // Whether `open_on` gets as far as a prepared session for `params`: the encoder is
  // opened at that size and dropped before its warm-up frame. A size is proven without
  // the frame-sized buffers that the first frame makes the encoder allocate (over 100 MB
  // for H.265 at 4096x2304, which would outlast the session as the process's peak).
  static bool opens(cmp::System& system, const EncoderParams& params, bool hardware);
  ~VtEncoder() override;

  common::Result<std::optional<EncodedFrame>, Error> encode(const capture::Frame& frame, bool force_key) override;
  void set_sink(Sink sink) override;
  common::Status<Error> set_bitrate(uint32_t bits_per_second) override;

  // The same with the encoder's own failures.
  common::Result<std::optional<EncodedFrame>, VtError> encode_frame(const capture::Frame& frame, bool force_key);
  common::Status<VtError> change_bitrate(uint32_t bits_per_second);

  const EncoderParams& params() const { return params_; }
  bool rate_limits() const { return rate_limits_; }
  Shared& shared() { return *shared_; }

 private:
  VtEncoder() = default;

  std::optional<int64_t> last_pts_;
  std::unique_ptr<cmp::Session> session_;
  std::unique_ptr<Shared> shared_;  // at a fixed address for the session's whole life
  cmp::Dictionary force_key_;
  EncoderParams params_;
  bool rate_limits_ = true;
};

// Opens an encoder for `params` on `system` with its encoder list.
common::Result<std::unique_ptr<Encoder>, VtError> create_with(cmp::System& system, const std::vector<Listed>& list,
                                                              const EncoderParams& params);
// The same on the process's system and cached list.
common::Result<std::unique_ptr<Encoder>, VtError> create(const EncoderParams& params);

}  // namespace encode::videotoolbox

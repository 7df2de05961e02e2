#pragma once
// The encoder's output callback and the state it shares with the encoder: each
// length-prefixed sample becomes an Annex-B access unit with the parameter sets in
// front of every key frame, H.264 sequence parameter sets declare no reordering, frames
// are numbered and go to the sink, or are queued for a caller without one.

#include <atomic>
#include <span>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "encode/compression/session.h"
#include "encode/encoder.h"
#include "encode/videotoolbox/error.h"

namespace encode::videotoolbox {

struct Raw {
  std::vector<uint8_t> data;                         // length-prefixed NAL units
  std::vector<std::vector<uint8_t>> parameter_sets;  // key frames only
  int nal_length_size = 4;
  int64_t capture_ts = 0;
  int64_t output_ts = 0;
  bool key = false;
};

struct Dropped {};

using Output = std::variant<Raw, Dropped, VtError>;

enum class SpsMode { Undecided = 0, PassThrough = 1, Rewrite = 2 };

class Shared {
 public:
  Shared(uint32_t width, uint32_t height, Codec codec) : width_(width), height_(height), codec_(codec) {}

  common::Result<EncodedFrame, VtError> assemble(const Raw& raw);
  // Every queued output in arrival order; the queue is left empty.
  common::Result<std::vector<Output>, VtError> take();
  // Keeps `e` unless a failure is held already.
  void fail(VtError e);
  std::optional<VtError> take_failure();
  void set_sink(Sink sink);
  bool has_sink();
  // Gives one callback result to the sink, or queues it when there is none.
  void deliver(Output out);

  Codec codec() const { return codec_; }
  SpsMode sps_mode();

  // Set: the next `encode` forces a key frame.
  std::atomic<bool> key_wanted{true};

 private:
  void write_sps(std::vector<uint8_t>& out, std::span<const uint8_t> unit);

  std::mutex assembly_mu_;
  uint64_t seq_ = 0;
  SpsMode sps_mode_ = SpsMode::Undecided;
  std::mutex sink_mu_;
  Sink sink_;
  std::mutex outputs_mu_;
  std::vector<Output> outputs_;
  std::mutex failure_mu_;
  std::optional<VtError> failure_;
  uint32_t width_, height_;
  Codec codec_;
};

// The session's output callback; `refcon` is the Shared, `source_ref` the capture time.
void on_output(void* refcon, int64_t source_ref, compression::Status status, uint32_t info_flags,
               const compression::SampleBuffer* sample);

}  // namespace encode::videotoolbox

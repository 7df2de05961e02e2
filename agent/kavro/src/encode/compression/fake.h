#pragma once
// A scriptable compression system: refused properties, failing calls, dropped frames,
// callback failures, any NAL length-prefix size and hand-made samples. It records what
// the caller did so that tests can look.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "encode/compression/session.h"

namespace encode::compression::fake {

struct FrameSeen {
  int64_t pts = 0;
  bool force_key = false;
  int64_t source_ref = 0;
  uint8_t first_luma = 0, first_chroma = 0;  // pixel (0, 0) of the buffer
};

struct SessionSeen {
  uint32_t width = 0, height = 0, codec = 0;
  Dictionary encoder_options;
  std::vector<std::pair<std::string, Value>> properties;  // every set_property call, in order
  std::vector<FrameSeen> frames;                           // index 0 is the first frame sent
  size_t outputs = 0;  // callbacks that returned
  bool prepared = false;
  bool invalidated = false;
};

struct Script {
  Status list_status = kOk;
  std::vector<Dictionary> encoder_list;
  // Larger sessions are refused (kEncoderNotFound), as a hardware encoder would.
  uint32_t max_width = 4096, max_height = 2304;
  // Per create call, in order; past the end: kOk.
  std::vector<Status> create_statuses;
  // Per created session, in order; past the end: kOk.
  std::vector<Status> prepare_statuses;
  std::map<std::string, Status> refused;  // property -> status answered
  std::optional<Value> max_key_interval;  // supported maximum; none: no entry
  bool no_pool = false;
  int nal_length_size = 4;
  std::vector<Bytes> parameter_sets;       // empty: a small SPS/PPS (or VPS/SPS/PPS) of the codec
  Status parameter_set_status = kOk;
  // By frame index within a session (0 is the first frame, the warm-up frame).
  std::set<size_t> dropped;
  std::map<size_t, Status> encode_statuses;    // what encode_frame answers
  std::map<size_t, Status> callback_statuses;  // what the output callback receives
  // The NAL units of a frame (without prefixes); default: one slice unit of the codec.
  std::function<std::vector<Bytes>(size_t index, bool key)> units;
  // Runs on the worker before frame `index` is encoded: a slow encoder sleeps here.
  std::function<void(size_t index)> work;
  // Last change of a sample before it goes to the callback.
  std::function<void(size_t index, SampleBuffer&)> tweak;
};

class FakeSystem final : public System {
 public:
  explicit FakeSystem(Script script = {}) : script_(std::move(script)) {}

  Status copy_encoder_list(std::vector<Dictionary>* out) override;
  Status create_session(uint32_t width, uint32_t height, uint32_t codec_type, const Dictionary& encoder_options,
                        const Dictionary& source_attributes, OutputCallback callback, void* refcon,
                        std::unique_ptr<Session>* out) override;

  // Changes to the script apply to later calls.
  template <class F>
  void edit(F&& f) {
    std::lock_guard l(mu_);
    f(script_);
  }
  Script script() const {
    std::lock_guard l(mu_);
    return script_;
  }
  // Every session made so far (live or not), in creation order.
  std::vector<SessionSeen> sessions() const;
  size_t create_calls() const;

  // Waits until `count` callbacks of session `session` returned; false after a minute,
  // which only a hang outlasts.
  bool wait_outputs(size_t session, size_t count);

  // Used by the sessions.
  void record(size_t session, const std::function<void(SessionSeen&)>& f);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  std::vector<SessionSeen> seen_;
  size_t create_calls_ = 0;
};

// A valid H.264 SPS of the given size (Main profile, no VUI) and a PPS.
Bytes h264_sps_without_vui(uint32_t width, uint32_t height);
Bytes h264_pps();

}  // namespace encode::compression::fake

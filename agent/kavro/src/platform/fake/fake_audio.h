// A scriptable audio role: grants, listings and starts that fail or never answer, an
// output device that comes and goes, and streams whose buffers and stops the test
// delivers itself.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_capture.h"

namespace platform::fake {

class FakeAudioStream;

class FakeAudio final : public AudioServer {
 public:
  ~FakeAudio() override;

  // Script (under lock() while threads run).
  std::mutex& lock() { return m_; }
  bool granted = true;
  bool content_never = false;
  std::optional<int64_t> content_error;
  std::vector<uint32_t> displays = {1};
  std::optional<int64_t> create_error;
  bool start_never = false;
  std::optional<int64_t> start_error;
  std::optional<uint32_t> output_device = 1;  // nothing: the question fails

  // Observations.
  int content_requests() const;
  int streams_created() const;
  // Delivers to the running stream; false when there is none.
  bool emit(const AudioSample& sample);
  // Delivers 2 planes of `frames` frames of 48 kHz float.
  bool emit_planar(const std::vector<float>& left, const std::vector<float>& right);
  bool end(int64_t code);

  bool preflight() override;
  void shareable_content(std::function<void(ContentAnswer)> done) override;
  common::Result<std::unique_ptr<AudioStream>, int64_t> create_audio_stream(
      uint32_t display_id, const AudioSettings& settings, std::shared_ptr<AudioDelegate> delegate) override;
  std::optional<uint32_t> default_output_device() override;

 private:
  friend class FakeAudioStream;
  mutable std::mutex m_;
  std::mutex deliver_;  // one delivery at a time, as on a serial thread
  int content_requests_ = 0;
  int streams_created_ = 0;
  FakeAudioStream* running_ = nullptr;
  std::vector<std::function<void(ContentAnswer)>> unanswered_content_;
  std::vector<Completion> unanswered_;
};

}  // namespace platform::fake

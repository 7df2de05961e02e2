#include "platform/fake/fake_audio.h"

namespace platform::fake {

class FakeAudioStream final : public AudioStream {
 public:
  FakeAudioStream(FakeAudio& owner, std::shared_ptr<AudioDelegate> delegate)
      : owner_(owner), delegate_(std::move(delegate)) {}
  ~FakeAudioStream() override {
    std::lock_guard d(owner_.deliver_);
    std::lock_guard l(owner_.m_);
    if (owner_.running_ == this) owner_.running_ = nullptr;
  }
  void start(Completion done) override {
    std::unique_lock l(owner_.m_);
    if (owner_.start_never) {
      owner_.unanswered_.push_back(std::move(done));
      return;
    }
    auto error = owner_.start_error;
    if (!error) owner_.running_ = this;
    l.unlock();
    done(error);
  }
  void stop(Completion done) override {
    {
      std::lock_guard d(owner_.deliver_);
      std::lock_guard l(owner_.m_);
      if (owner_.running_ == this) owner_.running_ = nullptr;
    }
    done(std::nullopt);
  }
  AudioDelegate& delegate() { return *delegate_; }

 private:
  FakeAudio& owner_;
  std::shared_ptr<AudioDelegate> delegate_;
};

FakeAudio::~FakeAudio() = default;

int FakeAudio::content_requests() const {
  std::lock_guard l(m_);
  return content_requests_;
}

int FakeAudio::streams_created() const {
  std::lock_guard l(m_);
  return streams_created_;
}

bool FakeAudio::emit(const AudioSample& sample) {
  std::lock_guard d(deliver_);
  FakeAudioStream* s;
  {
    std::lock_guard l(m_);
    s = running_;
  }
  if (!s) return false;
  s->delegate().on_audio(sample);
  return true;
}

bool FakeAudio::emit_planar(const std::vector<float>& left, const std::vector<float>& right) {
  AudioSample s;
  s.format = AudioFormat{48000, kAudioFormatLinearPcm, kAudioFlagFloat | kAudioFlagNonInterleaved, 32, 2};
  s.planes = {AudioPlane{reinterpret_cast<const uint8_t*>(left.data()), left.size() * 4, 1},
              AudioPlane{reinterpret_cast<const uint8_t*>(right.data()), right.size() * 4, 1}};
  return emit(s);
}

bool FakeAudio::end(int64_t code) {
  std::lock_guard d(deliver_);
  FakeAudioStream* s;
  {
    std::lock_guard l(m_);
    s = running_;
    running_ = nullptr;
  }
  if (!s) return false;
  s->delegate().on_stop(code);
  return true;
}

bool FakeAudio::preflight() {
  std::lock_guard l(m_);
  return granted;
}

void FakeAudio::shareable_content(std::function<void(ContentAnswer)> done) {
  std::unique_lock l(m_);
  ++content_requests_;
  if (content_never) {
    unanswered_content_.push_back(std::move(done));
    return;
  }
  ContentAnswer a = content_error ? ContentAnswer(*content_error) : ContentAnswer(ShareableContent{displays});
  l.unlock();
  done(std::move(a));
}

common::Result<std::unique_ptr<AudioStream>, int64_t> FakeAudio::create_audio_stream(
    uint32_t, const AudioSettings&, std::shared_ptr<AudioDelegate> delegate) {
  std::lock_guard l(m_);
  if (create_error) return common::err(*create_error);
  ++streams_created_;
  return std::unique_ptr<AudioStream>(std::make_unique<FakeAudioStream>(*this, std::move(delegate)));
}

std::optional<uint32_t> FakeAudio::default_output_device() {
  std::lock_guard l(m_);
  return output_device;
}

}  // namespace platform::fake

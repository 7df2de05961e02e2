#include "encode/compression/queued_session.h"

#include <pthread.h>

#include <algorithm>

#include "common/log.h"

namespace encode::compression {

namespace {
constexpr std::string_view kLog = "vellmar_kavro::media";
}  // namespace

QueuedSession::QueuedSession(OutputCallback callback, void* refcon, size_t depth)
    : callback_(callback), refcon_(refcon), depth_(depth == 0 ? 1 : depth) {}

QueuedSession::~QueuedSession() { invalidate(); }

std::chrono::nanoseconds QueuedSession::interval_at(int64_t fps) {
  return std::chrono::nanoseconds(1'000'000'000 / std::max<int64_t>(fps, 1));
}

void QueuedSession::start(std::chrono::nanoseconds frame_interval) {
  std::lock_guard lock(mu_);
  if (running_ || ended_) return;
  running_ = true;
  frame_interval_ = frame_interval;
  worker_ = std::thread([this] { loop(); });
}

Status QueuedSession::encode_frame(const platform::PixelBuffer& buffer, int64_t pts_ns,
                                   const Dictionary* frame_properties, int64_t source_ref) {
  if (!buffer) return kInvalidParameter;
  bool force = false;
  if (frame_properties) {
    auto it = frame_properties->find(key::kForceKeyFrame);
    if (it != frame_properties->end()) {
      const bool* b = std::get_if<bool>(&it->second.v);
      force = b && *b;
    }
  }
  std::unique_lock lock(mu_);
  if (!running_ || ended_) return kInvalidSession;
  // Still busy: the frame is dropped before the encoder saw it, so the stream stays whole
  // and needs no key frame (asking for one would make an encoder that cannot keep up send
  // nothing but key frames, which are slower still).
  if (!cv_.wait_for(lock, frame_interval_, [&] { return ended_ || queue_.size() < depth_; })) return kOk;
  if (ended_) return kInvalidSession;
  queue_.push_back(Job{buffer, pts_ns, force, source_ref});
  cv_.notify_all();
  return kOk;
}

Status QueuedSession::complete_frames(int64_t until_pts_ns) {
  std::unique_lock lock(mu_);
  if (!running_) return kOk;
  cv_.wait(lock, [&] {
    if (ended_) return true;
    if (busy_ && busy_pts_ <= until_pts_ns) return false;
    for (const Job& j : queue_)
      if (j.pts <= until_pts_ns) return false;
    return true;
  });
  return ended_ ? kInvalidSession : kOk;
}

void QueuedSession::invalidate() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id())
      worker_.detach();  // invalidated from its own callback: it ends after this call
    else
      worker_.join();
  }
}

void QueuedSession::emit(int64_t source_ref, Status status, uint32_t flags, const SampleBuffer* sample) {
  callback_(refcon_, source_ref, status, flags, sample);
}

void QueuedSession::loop() {
  pthread_setname_np(pthread_self(), "kavro-encode");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      cv_.notify_all();
      cv_.wait(lock, [&] { return ended_ || !queue_.empty(); });
      if (ended_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      busy_pts_ = job.pts;
      cv_.notify_all();
    }
    try {
      run(job);
    } catch (const std::exception& e) {
      common::log::error(kLog, "kavro: the encoder worker failed: {}", e.what());
      emit(job.source_ref, kEncoderFailed, 0, nullptr);
    } catch (...) {
      common::log::error(kLog, "kavro: the encoder worker failed");
      emit(job.source_ref, kEncoderFailed, 0, nullptr);
    }
  }
}

}  // namespace encode::compression

#pragma once
// The part every backend shares: one worker thread per session that encodes the handed
// frames in order and calls the output callback. The caller (the capture thread, which
// also samples the pointer and serves the other tiers) never waits on a busy session
// longer than one frame interval: a frame that finds the slot still taken after that is
// dropped before the encoder sees it. `invalidate` joins the worker, so no callback
// follows it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "encode/compression/session.h"

namespace encode::compression {

class QueuedSession : public Session {
 public:
  Status encode_frame(const platform::PixelBuffer& buffer, int64_t pts_ns, const Dictionary* frame_properties,
                      int64_t source_ref) override;
  Status complete_frames(int64_t until_pts_ns) override;
  void invalidate() override;

 protected:
  struct Job {
    platform::PixelBuffer buffer;
    int64_t pts = 0;
    bool force_key = false;
    int64_t source_ref = 0;
  };

  // `depth` frames may wait beside the one being encoded.
  QueuedSession(OutputCallback callback, void* refcon, size_t depth = 1);
  ~QueuedSession() override;  // derived classes call invalidate() in their own destructor first

  // Starts the worker; frames are refused before. A frame waits at most `frame_interval`
  // for a free slot.
  void start(std::chrono::nanoseconds frame_interval);
  // One frame interval at `fps` frames per second (at least 1).
  static std::chrono::nanoseconds interval_at(int64_t fps);
  // Encodes one frame on the worker and reports it through emit().
  virtual void run(Job& job) = 0;
  void emit(int64_t source_ref, Status status, uint32_t flags, const SampleBuffer* sample);

 private:
  void loop();

  OutputCallback callback_;
  void* refcon_;
  size_t depth_;
  std::chrono::nanoseconds frame_interval_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool busy_ = false;
  int64_t busy_pts_ = 0;
  bool running_ = false;
  bool ended_ = false;
  std::thread worker_;
};

}  // namespace encode::compression

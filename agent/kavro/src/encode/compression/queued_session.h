#pragma once
// The part every backend shares: one worker thread per session that encodes the queued
// frames in order and calls the output callback. A full queue makes `encode_frame` wait
// instead of dropping the frame; `invalidate` joins the worker, so no callback follows it.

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

  QueuedSession(OutputCallback callback, void* refcon, size_t depth = 2);
  ~QueuedSession() override;  // derived classes call invalidate() in their own destructor first

  // Starts the worker; frames are refused before.
  void start();
  // Encodes one frame on the worker and reports it through emit().
  virtual void run(Job& job) = 0;
  void emit(int64_t source_ref, Status status, uint32_t flags, const SampleBuffer* sample);

 private:
  void loop();

  OutputCallback callback_;
  void* refcon_;
  size_t depth_;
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

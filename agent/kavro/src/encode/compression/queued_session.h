#pragma once
// The part every backend shares: how a handed frame reaches the encoder and the output
// callback. While the encoder keeps up, a frame is encoded on the caller's own thread and
// its output reaches the callback before `encode_frame` returns: a hand-over to a thread
// of ours would only add a wake-up per frame (x264 and x265 spread a frame over threads of
// their own anyway). An encoder that falls behind must not hold the caller (the capture
// thread, which also samples the pointer and serves the other tiers) for longer than one
// frame interval, so a session starts, and continues after any frame that took longer than
// an interval, on a worker thread ("kavro-encode"): there a frame that finds the slot still
// taken after one interval is dropped before the encoder sees it. After a run of quick
// frames the session goes back to the caller's thread. `invalidate` joins the worker, so
// no callback follows it.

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

  // Frames in a row, each encoded within half a frame interval, after which the worker
  // hands over to the caller's thread.
  static constexpr int kQuickRun = 8;

 protected:
  struct Job {
    platform::PixelBuffer buffer;
    int64_t pts = 0;
    bool force_key = false;
    int64_t source_ref = 0;
  };

  // `depth` frames may wait for the worker beside the one being encoded.
  QueuedSession(OutputCallback callback, void* refcon, size_t depth = 1);
  ~QueuedSession() override;  // derived classes call invalidate() in their own destructor first

  // Starts the worker; frames are refused before. A frame waits at most `frame_interval`
  // for a free slot.
  void start(std::chrono::nanoseconds frame_interval);
  // One frame interval at `fps` frames per second (at least 1).
  static std::chrono::nanoseconds interval_at(int64_t fps);
  // Encodes one frame and reports it through emit(), on the caller's thread or the worker.
  virtual void run(Job& job) = 0;
  void emit(int64_t source_ref, Status status, uint32_t flags, const SampleBuffer* sample);

 private:
  void loop();
  // run() with the catch-all of a thread body; gives how long it took.
  std::chrono::nanoseconds timed_run(Job& job);
  // After an encode that took `took`: whether the next frames go to the worker.
  void note(std::chrono::nanoseconds took);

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
  bool on_worker_ = true;  // where the next frame is encoded
  int quick_ = 0;          // quick encodes in a row
  std::thread::id inline_thread_;  // the caller encoding in place, if any
  std::thread worker_;
};

}  // namespace encode::compression

#pragma once
// A token bucket in bytes that decides, frame by frame, whether a video frame may leave now,
// and the measured send rate of what actually went on the wire.

#include <cstdint>
#include <deque>
#include <optional>

#include "common/clock.h"

namespace transport::pacer {

using common::clock::Duration;
using common::clock::Instant;

// One second divided by the frame rate (below 2 counts as 1), rounded to the nanosecond.
Duration interval_at(std::uint32_t fps);

// When a video frame left and the picture bytes admitted once it had: what a target sizes, where
// the wire also carries headers, sound and resends.
struct SentMark {
  Instant at;
  std::uint64_t picture = 0;
  friend bool operator==(const SentMark&, const SentMark&) = default;
};

struct Counters {
  std::uint64_t frames_admitted = 0;
  std::uint64_t bytes_admitted = 0;
  std::uint64_t frames_refused = 0;
  std::uint64_t bytes_refused = 0;
  std::uint64_t frames_forced = 0;
  std::uint64_t bytes_on_wire = 0;
  std::uint64_t resends_admitted = 0;
  std::uint64_t bytes_resent = 0;
  std::uint64_t resends_refused = 0;
  // The viewer's reception reports on the video (RTCP): how many came, and the last one's
  // extended highest sequence number received and packets lost, both since the stream began.
  std::uint64_t reception_reports = 0;
  std::uint32_t highest_received = 0;
  std::int32_t packets_lost = 0;
  // The frame that carried the packet the last report names highest: two reports then read the
  // rate at which the very packets their loss counts were sent, however long they queued
  // (nothing when it went before the frames kept).
  std::optional<SentMark> highest_sent;
  friend bool operator==(const Counters&, const Counters&) = default;
};

class SendPacer {
 public:
  SendPacer(std::uint64_t rate_bps, std::uint32_t fps, Instant now);

  // Whether a frame of `size` bytes may go now; key frames pass with `force`.
  bool admit(Instant now, std::uint64_t size, bool force);
  // Whether a resent packet (an answer to the viewer's NACK) of `size` bytes may go now:
  // resends draw on their own share of the rate and take their bytes from the frames'.
  bool admit_resend(Instant now, std::uint64_t size);
  void set_ceiling(Instant now, std::uint64_t rate_bps);
  Duration set_frame_rate(Instant now, std::uint32_t fps);
  // A reception report from the viewer on the video stream.
  void on_reception(std::uint32_t highest, std::int32_t lost);
  // Every datagram of the media stack the socket accepted.
  void on_wire(Instant now, std::uint64_t bytes);
  // A video frame's packets went on the wire, those numbered before `next_sequence` with it.
  void on_video_sent(Instant now, std::uint16_t next_sequence);

  const Counters& counters() const { return counters_; }
  std::uint64_t rate() const { return rate_; }
  double tokens() const { return tokens_; }
  double burst() const;
  double resend_burst() const;
  std::uint64_t measured_rate() const { return measured_rate_; }
  Duration frame_interval() const { return frame_interval_; }

 private:
  void refill(Instant now);

  struct Frame {
    std::uint16_t end = 0;  // the sequence number after its last packet
    SentMark mark;
  };

  Counters counters_;
  std::uint64_t rate_;
  double tokens_ = 0;
  double resend_tokens_ = 0;
  std::uint64_t window_bytes_ = 0;
  std::uint64_t measured_rate_ = 0;
  Duration frame_interval_;
  Instant last_refill_;
  Instant window_start_;
  std::deque<Frame> frames_;  // newest last
};

}  // namespace transport::pacer

// Capture streams on X11: a thread per stream that sleeps until the server reports
// damage, and grabs with XShmGetImage (XGetImage without MIT-SHM) only the areas XDamage
// reported changed since the last grab, paced to at most `max_fps` a second; a still
// screen gives an idle frame now and then. Each frame starts as the picture of the one
// before, and only the grabbed areas are converted to NV12 (BT.709 video range); the
// frame carries them as its FrameDamage.
// A lost server or a display that changes place or size ends the stream with
// kCaptureDisplayLost.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/capture_role.h"

namespace platform::x11 {

// Wake-up slots: one per interval, on the phase of the first (a stream that paints the
// pointer into the picture looks at it once per slot).
class FrameSchedule {
 public:
  FrameSchedule(int64_t start_ns, int64_t interval_ns) : next_(start_ns), interval_(std::max<int64_t>(interval_ns, 1)) {}
  int64_t due() const { return next_; }
  // Woke at `now_ns` for the slot due. The next slot is the first of the same phase after
  // now: a pass that overran leaves out the slots it covered, where starting a new phase
  // at its end would put every later frame off the grid and the next one early.
  void woke(int64_t now_ns) {
    next_ += interval_;
    if (next_ <= now_ns) next_ += ((now_ns - next_) / interval_ + 1) * interval_;
  }

 private:
  int64_t next_;
  int64_t interval_;
};

// When to grab damage: at once when it comes an interval or more after the grab before,
// otherwise at the moment the pace allows. Grabs are at least an interval less kPull
// apart (the one after a late wake-up excepted: it keeps the phase), and over time no
// more than one an interval plus one for settling behind a client's paints, however the
// damage comes and however often the wake-ups come late.
class GrabPacer {
 public:
  static constexpr int64_t kLateWake = 1'000'000;  // a wake-up this late is still on time
  static constexpr int64_t kPull = 500'000;        // the most a phase moves earlier per grab

  GrabPacer(int64_t start_ns, int64_t interval_ns) : next_(start_ns), interval_(std::max<int64_t>(interval_ns, 1)) {}
  // The earliest moment of the next grab.
  int64_t next() const { return next_; }
  // A grab at `now_ns` (not before next()) of damage first reported at `seen_ns`.
  void grabbed(int64_t now_ns, int64_t seen_ns);

 private:
  int64_t next_;
  int64_t interval_;
  int64_t credit_ = interval_;  // how much earlier the phase may still be pulled
};

// Damaged rectangles of a w x h picture as the areas to grab: widened to whole chroma
// blocks and cut to the picture; one area spanning them all when there are more than
// kMaxDamageAreas or they overlap.
inline constexpr size_t kMaxDamageAreas = 8;
std::vector<PixelRect> damage_areas(std::vector<PixelRect> rects, uint32_t w, uint32_t h);

common::Result<std::unique_ptr<CaptureStream>, int64_t> make_stream(
    uint32_t display_id, const StreamSettings& settings, std::shared_ptr<StreamDelegate> delegate);

}  // namespace platform::x11

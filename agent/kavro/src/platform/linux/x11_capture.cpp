#include "platform/linux/x11_capture.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>
#include <cstring>
#include <deque>
#include <map>

#include "platform/media_clock.h"
#include "platform/linux/x11_backend.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_monitors.h"
#include "common/log.h"
#include "common/queue.h"
#include "platform/nv12_convert.h"

// Xlib last: its "Status" macro must not reach our headers.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace platform::x11 {

constexpr std::string_view kLog = "vellmar_kavro::media";
namespace {

// Where the grab of one frame comes from: a shared-memory image, or a plain one.
class Grabber {
 public:
  Grabber(Connection& c, uint32_t w, uint32_t h) : c_(c), w_(w), h_(h) {
    Display* d = c.dpy();
    if (!XShmQueryExtension(d)) return;
    Screen* s = DefaultScreenOfDisplay(d);
    XImage* img = XShmCreateImage(d, DefaultVisualOfScreen(s), static_cast<unsigned>(DefaultDepthOfScreen(s)),
                                  ZPixmap, nullptr, &shm_, w, h);
    if (!img) return;
    if (img->bits_per_pixel != 32) {
      XDestroyImage(img);
      return;
    }
    shm_.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * h, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(img);
      return;
    }
    shm_.shmaddr = img->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      img->data = nullptr;
      XDestroyImage(img);
      return;
    }
    bool attached = XShmAttach(d, &shm_) && c.sync_errors() == 0;
    // Marked for removal at once, so the segment goes away with the last detach even
    // when this process dies.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(shm_.shmaddr);
      img->data = nullptr;
      XDestroyImage(img);
      return;
    }
    image_ = img;
  }

  ~Grabber() {
    if (!image_) return;
    if (!c_.lost()) XShmDetach(c_.dpy(), &shm_);
    shmdt(shm_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
  }

  // The pixels of the root's area (x, y, w, h), at most the grabber's size, as 32-bit
  // BGRX rows, or nullptr. They stay until the next grab.
  const uint8_t* grab(int x, int y, uint32_t w, uint32_t h, size_t& stride) {
    Display* d = c_.dpy();
    if (image_ && w == w_ && h == h_) {
      if (!XShmGetImage(d, c_.root(), image_, x, y, AllPlanes) || c_.lost()) return nullptr;
      stride = size_t(image_->bytes_per_line);
      return reinterpret_cast<const uint8_t*>(image_->data);
    }
    if (image_) {
      // A smaller image over the same segment: the server writes the area's rows packed.
      XImage* part = XShmCreateImage(d, DefaultVisualOfScreen(DefaultScreenOfDisplay(d)),
                                     static_cast<unsigned>(image_->depth), ZPixmap, shm_.shmaddr, &shm_, w, h);
      if (!part) return nullptr;
      const bool ok = part->bits_per_pixel == 32 && XShmGetImage(d, c_.root(), part, x, y, AllPlanes) && !c_.lost();
      stride = size_t(part->bytes_per_line);
      part->data = nullptr;
      XDestroyImage(part);
      return ok ? reinterpret_cast<const uint8_t*>(shm_.shmaddr) : nullptr;
    }
    if (plain_) XDestroyImage(plain_);
    plain_ = XGetImage(d, c_.root(), x, y, w, h, AllPlanes, ZPixmap);
    if (!plain_ || plain_->bits_per_pixel != 32 || c_.lost()) return nullptr;
    stride = size_t(plain_->bytes_per_line);
    return reinterpret_cast<const uint8_t*>(plain_->data);
  }

  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

 private:
  Connection& c_;
  uint32_t w_, h_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  XImage* plain_ = nullptr;

 public:
  void drop_plain() {
    if (plain_) XDestroyImage(plain_);
    plain_ = nullptr;
  }
};

// Paints the premultiplied cursor over the BGRX grab (the server leaves it out).
void paint_cursor(uint8_t* px, size_t stride, int w, int h, const SystemCursor& c, int at_x, int at_y) {
  for (uint32_t cy = 0; cy < c.px_height; ++cy) {
    const int y = at_y + int(cy);
    if (y < 0 || y >= h) continue;
    for (uint32_t cx = 0; cx < c.px_width; ++cx) {
      const int x = at_x + int(cx);
      if (x < 0 || x >= w) continue;
      const uint8_t* s = &c.bgra[(size_t(cy) * c.px_width + cx) * 4];
      uint8_t* d = px + size_t(y) * stride + size_t(x) * 4;
      const unsigned inv = 255u - s[3];
      for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(std::min(255u, s[k] + (d[k] * inv + 127) / 255));
    }
  }
}

// (x, y, w, h) cut to a picture of `pw` x `ph`; nothing when nothing is left.
std::optional<PixelRect> clip(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t pw, uint32_t ph) {
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + w, pw), y1 = std::min<int64_t>(y + h, ph);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return PixelRect{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
}

void copy_planes(const PixelBuffer& from, const PixelBuffer& to) {
  for (size_t p = 0; p < from.plane_count(); ++p)
    std::memcpy(to.data(p), from.data(p), from.stride(p) * from.plane_height(p));
}

// One area of an NV12 picture into another of the same size, whole chroma blocks.
void copy_area(const PixelBuffer& from, const PixelBuffer& to, PixelRect r) {
  for (uint32_t y = r.y; y < r.y + r.h; ++y)
    std::memcpy(to.data(0) + y * to.stride(0) + r.x, from.data(0) + y * from.stride(0) + r.x, r.w);
  const uint32_t x0 = r.x / 2 * 2, x1 = std::min<uint32_t>((r.x + r.w + 1) / 2 * 2, uint32_t(from.row_bytes(1)));
  for (uint32_t y = r.y / 2; y < (r.y + r.h + 1) / 2 && y < from.plane_height(1); ++y)
    std::memcpy(to.data(1) + y * to.stride(1) + x0, from.data(1) + y * from.stride(1) + x0, x1 - x0);
}

// Which frame each buffer of a stream's pool holds, and the areas the last frames
// changed: a buffer that comes back from the pool while the kept frame is still read
// elsewhere is brought up to it by copying only what changed since the frame it holds,
// not the whole picture (3 MB at 1080p, every frame of a moving window).
class PoolContents {
 public:
  // Makes `out`, a buffer of the pool, hold the picture of `kept` (frame `kept_serial`).
  void catch_up(const PixelBuffer& kept, uint64_t kept_serial, const PixelBuffer& out) const {
    auto held = holds_.find(out.data(0));
    if (held != holds_.end() && !recent_.empty() && recent_.back().first == kept_serial) {
      auto from = std::find_if(recent_.begin(), recent_.end(), [&](const auto& f) { return f.first == held->second; });
      if (from != recent_.end()) {
        for (auto f = std::next(from); f != recent_.end(); ++f)
          for (const PixelRect& r : f->second) copy_area(kept, out, r);
        return;
      }
    }
    copy_planes(kept, out);
  }
  // `buffer` now holds frame `serial`, which changed `rects` since the frame before it.
  void wrote(const PixelBuffer& buffer, uint64_t serial, const std::vector<PixelRect>& rects) {
    holds_[buffer.data(0)] = serial;  // a pool keeps its buffers until it ends
    recent_.emplace_back(serial, rects);
    if (recent_.size() > kRecent) recent_.pop_front();
  }

 private:
  static constexpr size_t kRecent = 8;
  std::map<const uint8_t*, uint64_t> holds_;
  std::deque<std::pair<uint64_t, std::vector<PixelRect>>> recent_;  // oldest first
};

}  // namespace

void GrabPacer::grabbed(int64_t now_ns, int64_t seen_ns) {
  if (now_ns > next_ + kLateWake) {
    if (seen_ns > next_) {
      // The damage came after its moment: a new phase, later by as much as the grab was,
      // which the pulls may win back.
      credit_ = std::min(interval_, credit_ + (now_ns - next_));
      next_ = now_ns + interval_;
      return;
    }
    // The damage waited and the wake-up came late: the phase stays, skipping whole slots
    // the grab ran over.
    next_ += interval_;
    if (next_ <= now_ns) next_ += ((now_ns - next_) / interval_ + 1) * interval_;
    return;
  }
  // A grab that waited for its moment keeps that moment's phase (counting from the
  // wake-up would add each wake-up's lateness) but moves it up to kPull earlier, towards
  // when the damage came: behind a client that paints at the capture's rate, the grabs
  // settle just after its paints instead of wherever the phase began. Every pull spends
  // credit, which only a phase moved later earns back (at most an interval of it): a
  // phase pulled on from a fresh budget again and again gained a grab each time, more than
  // one an interval, and the encoder passes, paced on their own grid at the same rate,
  // turned the extra frames away, leaving holes of two intervals in the picture.
  const int64_t pull = seen_ns < next_ ? std::min({kPull, next_ - seen_ns, credit_}) : 0;
  credit_ -= pull;
  next_ += interval_ - pull;
}

std::vector<PixelRect> damage_areas(std::vector<PixelRect> rects, uint32_t w, uint32_t h) {
  std::vector<PixelRect> out;
  uint64_t x0 = w, y0 = h, x1 = 0, y1 = 0, area = 0;
  for (const PixelRect& r : rects) {
    const PixelRect a = chroma_aligned(r, w, h);
    if (a.w == 0) continue;
    out.push_back(a);
    area += uint64_t{a.w} * a.h;
    x0 = std::min<uint64_t>(x0, a.x);
    y0 = std::min<uint64_t>(y0, a.y);
    x1 = std::max<uint64_t>(x1, uint64_t{a.x} + a.w);
    y1 = std::max<uint64_t>(y1, uint64_t{a.y} + a.h);
  }
  // Each area is one request to the server: many small ones cost more than one that
  // spans them, and so do areas that overlap heavily.
  if (out.size() > kMaxDamageAreas || (out.size() > 1 && area >= (x1 - x0) * (y1 - y0)))
    out = {PixelRect{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)}};
  return out;
}

namespace {

class X11Stream final : public CaptureStream {
 public:
  X11Stream(uint32_t display, const StreamSettings& settings, std::shared_ptr<StreamDelegate> delegate)
      : display_(display), settings_(settings), delegate_(std::move(delegate)),
        wake_(common::queue::Waker::create()) {}

  // A stream ends when the capture pauses (the last viewer left) or moves: its frames and
  // whatever the session let go of before are given back to the system, not kept in
  // glibc's arenas until the next viewer.
  ~X11Stream() override {
    halt();
    malloc_trim(0);
  }

  void start(Completion done) override {
    halt();
    if (wake_) wake_->clear();
    stopping_ = false;
    thread_ = std::thread([this, done = std::move(done)]() mutable { run(std::move(done)); });
  }

  void stop(Completion done) override {
    halt();
    done(std::nullopt);
  }

 private:
  void halt() {
    stopping_ = true;
    if (wake_) wake_->wake();
    if (thread_.joinable()) thread_.join();
  }

  // Sleeps until the server sends something, `deadline` passes (none: no deadline) or the
  // stream is told to stop; false when told to stop. A still screen thus costs no
  // wake-ups at all, where waking on every frame slot to look for damage cost 60 a second.
  bool wait_for_server(Display* d, std::optional<int64_t> deadline) {
    XFlush(d);
    if (stopping_) return false;
    if (XEventsQueued(d, QueuedAlready) > 0) return true;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_ ? wake_->fd() : -1, POLLIN, 0}};
    for (;;) {
      int64_t left = deadline ? *deadline - common::clock::monotonic_now().ns : kNoWakerPoll;
      if (!wake_) left = std::min(left, kNoWakerPoll);
      if (left <= 0) break;
      const timespec t{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      const int r = ppoll(fds, wake_ ? 2 : 1, &t, nullptr);
      if (r < 0 && errno == EINTR) continue;
      if (r != 0 || wake_ || stopping_) break;
    }
    return !stopping_;
  }

  void run(Completion done) {
    pthread_setname_np(pthread_self(), "kavro-xcapture");
    try {
      body(done);
    } catch (const std::exception& e) {
      common::log::error(kLog, "kavro: the x11 capture thread failed: {}", e.what());
      if (done) done(kCaptureDisplayLost);
    } catch (...) {
      common::log::error(kLog, "kavro: the x11 capture thread failed");
      if (done) done(kCaptureDisplayLost);
    }
  }

  // A start that fails answers with the code and says why: the code alone reads the same
  // for a server gone, a display gone and a request refused.
  void refuse(Completion& done, int64_t code, std::string_view why) {
    common::log::warn(kLog, "kavro: the x11 capture of display-{} could not start: {}", std::to_string(display_), why);
    std::exchange(done, nullptr)(code);
  }

  void body(Completion& done) {
    auto conn = Connection::open();
    if (!conn) return refuse(done, kCaptureNoDisplay, "the display server cannot be opened");
    Display* d = conn->dpy();
    std::optional<Monitor> mon;
    for (const auto& m : read_monitors(d, false))
      if (m.id == display_) mon = m;
    const int damage_base = damage_event_base(d);
    if (conn->lost()) return refuse(done, kCaptureDisplayLost, "the display server went away");
    if (!mon) return refuse(done, kCaptureDisplayLost, "the display is not among the server's monitors");
    if (damage_base < 0) return refuse(done, kCaptureDisplayLost, "the server has no damage extension");
    const Window root = conn->root();
    int rr_event = 0, rr_error = 0;
    const bool has_rr = XRRQueryExtension(d, &rr_event, &rr_error);
    if (has_rr) XRRSelectInput(d, root, RRScreenChangeNotifyMask);
    // A monitor set or changed on its own (xrandr --setmonitor) changes no screen: the
    // server tells it only as a new configuration of the root window.
    XSelectInput(d, root, StructureNotifyMask);
    const uint32_t w = std::min(settings_.width, mon->width);
    const uint32_t h = std::min(settings_.height, mon->height);
    Damage damage = XDamageCreate(d, root, XDamageReportNonEmpty);
    Grabber grabber(*conn, w, h);
    PixelBufferPool pool(PixelFormat::NV12, w, h);
    const int refused = conn->sync_errors();
    if (refused != 0 || conn->lost() || w == 0 || h == 0) {
      if (!conn->lost()) XDamageDestroy(d, damage);
      return refuse(done, kCaptureDisplayLost,
                    conn->lost()   ? "the display server went away"
                    : refused != 0 ? "the server refused a request (error " + std::to_string(refused) + ")"
                                   : "the display has no area");
    }
    std::exchange(done, nullptr)(std::nullopt);

    const int64_t interval = 1'000'000'000 / std::max<uint32_t>(settings_.max_fps, 1);
    int fixes_event = 0, fixes_error = 0;
    const bool has_fixes = XFixesQueryExtension(d, &fixes_event, &fixes_error);
    XserverRegion parts = has_fixes ? XFixesCreateRegion(d, nullptr, 0) : None;
    // The cursor image is read again only when the server says it changed.
    if (settings_.shows_cursor && has_fixes) XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
    bool cursor_stale = true;
    bool damaged = true;  // the first frame is always complete
    int last_px = INT32_MIN, last_py = INT32_MIN;
    std::optional<SystemCursor> cursor;
    std::optional<PixelRect> painted;  // where the cursor was painted into the kept frame
    std::vector<PixelRect> extra;      // areas the painted cursor left or entered since the last grab
    // The last frame handed on: later frames start as its copy, and only the damaged
    // areas are grabbed and converted into them.
    PixelBuffer kept;
    uint64_t kept_serial = 0;
    PoolContents contents;
    const PixelRect whole{0, 0, w, h};
    int64_t stop_code = 0;
    // Damage is grabbed as soon as it arrives, paced by `pacer`: a change on a still
    // screen is not held back to a fixed slot. A pointer painted into the picture is
    // looked at once per interval on a grid of its own (its moves make no damage).
    const int64_t start = common::clock::monotonic_now().ns;
    GrabPacer pacer(start, interval);
    int64_t damage_seen = start;  // when the damage not grabbed yet was first reported
    int64_t next_idle = start + kIdleReport;
    FrameSchedule pointer_slots(start, interval);
    for (;;) {
      std::optional<int64_t> deadline;
      if (damaged) {
        deadline = pacer.next();
      } else {
        deadline = next_idle;
        if (settings_.shows_cursor) deadline = std::min(*deadline, pointer_slots.due());
      }
      if (!wait_for_server(d, deadline)) break;
      while (!conn->lost() && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == damage_base + XDamageNotify && !damaged) {
          damaged = true;
          damage_seen = common::clock::monotonic_now().ns;
        }
        if (has_fixes && ev.type == fixes_event + XFixesCursorNotify) cursor_stale = true;
        const bool root_changed = ev.type == ConfigureNotify && ev.xconfigure.window == root;
        if (root_changed || (has_rr && ev.type == rr_event + RRScreenChangeNotify)) {
          XRRUpdateConfiguration(&ev);  // takes either event
          std::optional<Monitor> now;
          for (const auto& m : read_monitors(d, false))
            if (m.id == display_) now = m;
          if (!now || now->x != mon->x || now->y != mon->y || now->width != mon->width || now->height != mon->height) {
            stop_code = kCaptureDisplayLost;
          }
        }
      }
      const int64_t woke = common::clock::monotonic_now().ns;
      if (!stop_code && settings_.shows_cursor && !conn->lost() && (woke >= pointer_slots.due() || cursor_stale)) {
        if (woke >= pointer_slots.due()) pointer_slots.woke(woke);
        // The pointer is painted in: its moves and changes count as damage.
        Window r = 0, child = 0;
        int px = 0, py = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(d, root, &r, &child, &px, &py, &wx, &wy, &mask);
        bool changed = false;
        if (cursor_stale || !has_fixes) {
          auto now = read_cursor(d);
          changed = (now.has_value() != cursor.has_value()) ||
                    (now && (now->bgra != cursor->bgra || now->hot_x_pt != cursor->hot_x_pt ||
                             now->hot_y_pt != cursor->hot_y_pt));
          cursor = std::move(now);
          cursor_stale = false;
        }
        if (px != last_px || py != last_py || changed) {
          if (!damaged) damage_seen = woke;
          damaged = true;
          if (painted) extra.push_back(*painted);
          painted.reset();
          if (cursor) {
            const int64_t cx = int64_t(px) - mon->x - int64_t(cursor->hot_x_pt);
            const int64_t cy = int64_t(py) - mon->y - int64_t(cursor->hot_y_pt);
            if (auto c = clip(cx, cy, cursor->px_width, cursor->px_height, w, h)) {
              painted = *c;
              extra.push_back(*c);
            }
          }
        }
        last_px = px;
        last_py = py;
      }
      if (conn->lost()) stop_code = kCaptureDisplayLost;
      if (stop_code) break;

      CaptureSample sample;
      if (!damaged) {
        if (woke >= next_idle) {
          next_idle = woke + kIdleReport;
          sample.status = static_cast<int64_t>(FrameStatus::Idle);
          delegate_->on_sample(sample);
        }
        continue;
      }
      if (woke < pacer.next()) continue;
      pacer.grabbed(woke, damage_seen);
      next_idle = woke + kIdleReport;
      std::vector<PixelRect> areas;
      if (!kept || parts == None) {
        XDamageSubtract(d, damage, None, None);
        areas.push_back(whole);
      } else {
        XDamageSubtract(d, damage, None, parts);
        int n = 0;
        XRectangle* list = XFixesFetchRegion(d, parts, &n);
        for (int i = 0; list && i < n; ++i) {
          if (auto c = clip(int64_t(list[i].x) - mon->x, int64_t(list[i].y) - mon->y, list[i].width, list[i].height, w, h))
            areas.push_back(*c);
        }
        if (list) XFree(list);
        areas.insert(areas.end(), extra.begin(), extra.end());
        areas = damage_areas(std::move(areas), w, h);
      }
      extra.clear();
      damaged = false;
      if (Connection::take_error() != 0 || conn->lost()) {
        stop_code = kCaptureDisplayLost;
        break;
      }
      const int64_t at = common::clock::monotonic_now().ns;
      PixelBuffer out;
      if (kept && kept.use_count() == 1) {
        out = kept;  // nobody else reads it any more: change it in place
      } else {
        out = pool.get();
        // A grab of the whole picture overwrites every pixel: nothing to carry over.
        const bool all = std::find(areas.begin(), areas.end(), whole) != areas.end();
        if (kept && !all) contents.catch_up(kept, kept_serial, out);
      }
      bool grabbed = true;
      for (const PixelRect& a : areas) {
        size_t stride = 0;
        const uint8_t* px = grabber.grab(mon->x + int(a.x), mon->y + int(a.y), a.w, a.h, stride);
        if (!px || Connection::take_error() != 0) {
          grabbed = false;
          break;
        }
        if (settings_.shows_cursor && cursor) {
          paint_cursor(const_cast<uint8_t*>(px), stride, int(a.w), int(a.h), *cursor,
                       last_px - mon->x - int(cursor->hot_x_pt) - int(a.x),
                       last_py - mon->y - int(cursor->hot_y_pt) - int(a.y));
        }
        bgra_to_nv12_area(px, stride, a, out);
      }
      grabber.drop_plain();
      if (!grabbed) {
        stop_code = kCaptureDisplayLost;
        break;
      }
      auto change = std::make_shared<FrameDamage>();
      change->serial = next_frame_serial();
      change->since = kept ? kept_serial : 0;
      change->rects = std::move(areas);
      contents.wrote(out, change->serial, change->rects);
      out.set_damage(std::move(change));
      kept = out;
      kept_serial = kept.damage()->serial;
      sample.status = static_cast<int64_t>(FrameStatus::Complete);
      sample.image = std::move(out);
      sample.pts_valid = true;
      sample.pts_value = at;
      sample.pts_timescale = 1'000'000'000;
      delegate_->on_sample(sample);
    }
    if (parts != None && !conn->lost()) XFixesDestroyRegion(d, parts);
    if (!conn->lost()) {
      XDamageDestroy(d, damage);
      XSync(d, False);
      Connection::take_error();
    }
    if (stop_code) delegate_->on_stop(stop_code);
  }

  // With nothing to grab, an idle sample this often (the stream's status counters).
  static constexpr int64_t kIdleReport = 100'000'000;
  // How often a stream without its wake-up descriptor looks whether it was told to stop.
  static constexpr int64_t kNoWakerPoll = 50'000'000;

  const uint32_t display_;
  const StreamSettings settings_;
  std::shared_ptr<StreamDelegate> delegate_;
  const std::shared_ptr<common::queue::Waker> wake_;  // readable once the stream is told to stop
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

common::Result<std::unique_ptr<CaptureStream>, int64_t> make_stream(
    uint32_t display_id, const StreamSettings& settings, std::shared_ptr<StreamDelegate> delegate) {
  return std::unique_ptr<CaptureStream>(std::make_unique<X11Stream>(display_id, settings, std::move(delegate)));
}

}  // namespace platform::x11

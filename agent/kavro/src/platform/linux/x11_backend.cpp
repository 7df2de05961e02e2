#include "platform/linux/x11_backend.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "common/clock.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_monitors.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/xtest_poster.h"
#include "platform/capture_role.h"

// Xlib last: its "Status" macro must not reach our headers.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

namespace platform::x11 {
namespace {

class X11Backend final : public Backend,
                         public DisplayServer,
                         public Power,
                         public PointerServer,
                         public CaptureServer,
                         public Permissions {
 public:
  Clock& clock() override { return system_clock(); }
  DisplayServer& displays() override { return *this; }
  Power& power() override { return *this; }
  PointerServer& pointer() override { return *this; }
  CaptureServer& capture() override { return *this; }
  Permissions& permissions() override { return *this; }
  std::unique_ptr<EventPoster> event_poster() override { return make_xtest_poster(); }
  AudioServer& audio() override { return *audio_; }
  std::unique_ptr<Pasteboard> general_pasteboard() override { return make_pasteboard(); }

  // DisplayServer
  std::optional<std::vector<uint32_t>> active_ids() override {
    auto list = monitors(false);
    if (!list) return std::nullopt;
    std::vector<uint32_t> ids;
    for (const auto& m : *list) ids.push_back(m.id);
    return ids;
  }

  std::optional<PointBounds> bounds(uint32_t id) override {
    auto m = monitor(id, false);
    if (!m) return std::nullopt;
    return PointBounds{double(m->x), double(m->y), double(m->width), double(m->height)};
  }

  std::optional<DisplayMode> mode(uint32_t id) override {
    auto m = monitor(id, true);
    if (!m) return std::nullopt;
    return DisplayMode{double(m->width), double(m->height), double(m->width), double(m->height), m->refresh_hz};
  }

  bool is_builtin(uint32_t id) override {
    auto m = monitor(id, true);
    return m && m->builtin;
  }

  bool is_main(uint32_t id) override {
    auto list = monitors(false);
    return list && main_monitor(*list) == id;
  }

  // Power: a held assertion is a connection of its own with the screen saver
  // suspended; the server lifts the suspension when that connection closes.
  common::Result<uint32_t, uint32_t> declare_user_activity(const std::string&) override {
    std::lock_guard lock(m_);
    Connection* c = query();
    if (!c) return common::err(kPowerNoDisplay);
    XResetScreenSaver(c->dpy());
    XForceScreenSaver(c->dpy(), ScreenSaverReset);
    XFlush(c->dpy());
    if (c->lost()) return common::err(kPowerNoDisplay);
    return next_id_++;
  }

  // The codes are this backend's own, so the line says what failed rather than a number.
  std::string describe(uint32_t status) const override {
    if (status == kPowerNoDisplay) return "x11: the display cannot be opened";
    if (status == kPowerUnsupported) return "x11: the server has no screen saver extension";
    char buf[32];
    std::snprintf(buf, sizeof buf, "x11 0x%x", status);
    return buf;
  }

  common::Result<uint32_t, uint32_t> hold_display_awake(const std::string&) override {
    auto c = Connection::open();
    if (!c) return common::err(kPowerNoDisplay);
    int ev = 0, er = 0;
    if (!XScreenSaverQueryExtension(c->dpy(), &ev, &er)) return common::err(kPowerUnsupported);
    XScreenSaverSuspend(c->dpy(), True);
    XFlush(c->dpy());
    std::lock_guard lock(m_);
    uint32_t id = next_id_++;
    held_[id] = std::move(c);
    return id;
  }

  void release(uint32_t assertion) override {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(m_);
      auto it = held_.find(assertion);
      if (it == held_.end()) return;
      c = std::move(it->second);
      held_.erase(it);
    }
    if (!c->lost()) {
      XScreenSaverSuspend(c->dpy(), False);
      XFlush(c->dpy());
    }
  }

  // PointerServer
  // The position is asked of the server only after it reported pointer motion (XInput 2
  // raw motion, on the connection that watches the cursor), or when the last answer is
  // kRecheck old: a warped pointer makes no raw motion. A pointer at rest then costs no
  // round trip per sample, where the capture samples it every few milliseconds.
  std::optional<PointerLocation> location() override {
    std::lock_guard lock(cursor_m_);
    Connection* c = watch();
    if (!c) return std::nullopt;
    const common::clock::Instant now = common::clock::monotonic_now();
    if (location_ && !moved_ && raw_motion_ && now.since(located_at_) < kRecheck) return location_;
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(c->dpy(), c->root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask) || c->lost()) {
      location_.reset();
      return std::nullopt;
    }
    moved_ = false;
    located_at_ = now;
    location_ = PointerLocation{double(rx), double(ry)};
    return location_;
  }

  // The image is read again only after the server reported a cursor change on a
  // connection of its own (reading it costs a round trip and a copy, 30 times a second).
  std::optional<SystemCursor> current_cursor() override {
    std::lock_guard lock(cursor_m_);
    Connection* c = watch();
    if (!c) return std::nullopt;
    if (cursor_stale_ || cursor_event_ < 0) {
      cursor_ = read_cursor(c->dpy());
      if (cursor_) cursor_->serial = ++cursor_serial_;
      cursor_stale_ = false;
    }
    if (c->lost()) {
      cursor_conn_.reset();
      cursor_.reset();
      return std::nullopt;
    }
    return cursor_;
  }

  // CaptureServer
  bool preflight() override {
    std::lock_guard lock(m_);
    Connection* c = query();
    if (!c) return false;
    if (XShmQueryExtension(c->dpy())) return true;
    XImage* img = XGetImage(c->dpy(), c->root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
    bool ok = img != nullptr && Connection::take_error() == 0;
    if (img) XDestroyImage(img);
    return ok && !c->lost();
  }

  void shareable_content(std::function<void(ContentAnswer)> done) override {
    auto ids = active_ids();
    if (!ids) {
      done(kCaptureNoDisplay);
      return;
    }
    done(ShareableContent{std::move(*ids)});
  }

  common::Result<std::unique_ptr<CaptureStream>, int64_t> create_stream(
      uint32_t display_id, const StreamSettings& settings, std::shared_ptr<StreamDelegate> delegate) override {
    return make_stream(display_id, settings, std::move(delegate));
  }

  // Permissions: any client of the display may post input when it has XTEST.
  bool post_event_preflight() override {
    std::lock_guard lock(m_);
    Connection* c = query();
    if (!c) return false;
    int ev = 0, er = 0, major = 0, minor = 0;
    return XTestQueryExtension(c->dpy(), &ev, &er, &major, &minor) && !c->lost();
  }
  bool accessibility_trusted() override { return post_event_preflight(); }
  std::optional<std::string> pasteboard_access() override { return std::nullopt; }
  // There is no local-network grant to provoke here: the byte goes to loopback.
  uint32_t local_network_address() override { return 0x7f000001; }
  uint16_t local_network_port() override { return 5353; }

 private:
  // The connection that watches the pointer and the cursor image, (re)opened as needed,
  // with what the server reported on it read: the marks for a changed image and for
  // pointer motion. Nothing when there is no server. Call with cursor_m_ held.
  Connection* watch() {
    if (cursor_conn_ && cursor_conn_->stale()) cursor_conn_.reset();
    if (!cursor_conn_) {
      cursor_conn_ = Connection::open();
      if (!cursor_conn_) return nullptr;
      Display* d = cursor_conn_->dpy();
      int ev = 0, er = 0;
      cursor_event_ = XFixesQueryExtension(d, &ev, &er) ? ev : -1;
      if (cursor_event_ >= 0) XFixesSelectCursorInput(d, cursor_conn_->root(), XFixesDisplayCursorNotifyMask);
      raw_motion_ = select_raw_motion(*cursor_conn_);
      cursor_stale_ = true;
      moved_ = true;
      location_.reset();
    }
    Display* d = cursor_conn_->dpy();
    while (!cursor_conn_->lost() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (cursor_event_ >= 0 && ev.type == cursor_event_ + XFixesCursorNotify) cursor_stale_ = true;
      if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) moved_ = true;
    }
    return cursor_conn_.get();
  }

  // Asks for the raw motion of every pointer device; false when the server cannot tell.
  bool select_raw_motion(Connection& c) {
    Display* d = c.dpy();
    int event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error)) return false;
    if (XIQueryVersion(d, &major, &minor) != Success) return false;
    unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, c.root(), &mask, 1);
    return c.sync_errors() == 0 && !c.lost();
  }

  // The shared query connection, reopened after the server went away. Call with m_ held.
  Connection* query() {
    if (q_ && q_->stale()) q_.reset();
    if (!q_) q_ = Connection::open();
    return q_.get();
  }

  std::optional<std::vector<Monitor>> monitors(bool details) {
    std::lock_guard lock(m_);
    Connection* c = query();
    if (!c) return std::nullopt;
    auto list = read_monitors(c->dpy(), details);
    if (c->lost()) return std::nullopt;
    return list;
  }

  static std::optional<Monitor> find(const std::optional<std::vector<Monitor>>& list, uint32_t id) {
    if (list)
      for (const auto& m : *list)
        if (m.id == id) return m;
    return std::nullopt;
  }

  // A monitor; with details (refresh rate, panel or not), which cost the output's and the
  // CRTC's round trips. The pointer sampler asks for the mode 30 times a second, so the
  // details are kept for a while as long as the monitor's geometry stays the same.
  std::optional<Monitor> monitor(uint32_t id, bool details) {
    if (!details) return find(monitors(false), id);
    const common::clock::Instant now = common::clock::monotonic_now();
    if (auto m = find(monitors(false), id)) {
      std::lock_guard lock(m_);
      auto it = details_.find(id);
      if (it != details_.end() && same_geometry(it->second.monitor, *m) && now.since(it->second.read) < kDetailsKept) {
        m->builtin = it->second.monitor.builtin;
        m->refresh_hz = it->second.monitor.refresh_hz;
        return m;
      }
    }
    auto m = find(monitors(true), id);
    std::lock_guard lock(m_);
    if (m)
      details_[id] = {*m, now};
    else
      details_.erase(id);
    return m;
  }

  static bool same_geometry(const Monitor& a, const Monitor& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  }

  std::unique_ptr<AudioServer> audio_ = pulse::make_audio_server();
  std::mutex m_;
  std::unique_ptr<Connection> q_;
  std::map<uint32_t, std::unique_ptr<Connection>> held_;
  uint32_t next_id_ = 1;
  struct Details {
    Monitor monitor;
    common::clock::Instant read;
  };
  static constexpr common::clock::Duration kDetailsKept = std::chrono::seconds(1);
  std::map<uint32_t, Details> details_;  // by monitor id
  std::mutex cursor_m_;
  std::unique_ptr<Connection> cursor_conn_;  // selects cursor changes and raw motion; read only here
  int cursor_event_ = -1;
  bool cursor_stale_ = true;
  int xi_opcode_ = -1;
  bool raw_motion_ = false;  // the server reports pointer motion on cursor_conn_
  bool moved_ = true;        // motion reported since the position was last asked for
  std::optional<PointerLocation> location_;
  common::clock::Instant located_at_{};
  static constexpr common::clock::Duration kRecheck = std::chrono::milliseconds(100);
  std::optional<SystemCursor> cursor_;
  uint64_t cursor_serial_ = 0;
};

}  // namespace

std::shared_ptr<Backend> make_backend() { return std::make_shared<X11Backend>(); }

}  // namespace platform::x11

// The system facilities the media code needs, one narrow interface per role. The
// streamer's own logic (display list, capture stream, pointer sampler, self-check)
// runs unchanged over the real backend (X11) or the scriptable fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/media_clock.h"

namespace platform {

class CaptureServer;  // platform/screen_capture.h
class EventPoster;    // platform/event_post.h
class AudioServer;    // platform/audio_capture.h
class Pasteboard;     // platform/pasteboard.h

// A display's bounds on the global desktop, in points.
struct PointBounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PointBounds&) const = default;
};

// A display's current mode as the system reports it; zeros where it reports none.
struct DisplayMode {
  double width = 0, height = 0;              // points
  double pixel_width = 0, pixel_height = 0;  // pixels
  double refresh_hz = 0;
};

// The display list (identifiers, bounds, modes).
class DisplayServer {
 public:
  virtual ~DisplayServer() = default;
  // The active displays in the system's order; nothing when the system refuses.
  virtual std::optional<std::vector<uint32_t>> active_ids() = 0;
  virtual std::optional<PointBounds> bounds(uint32_t id) = 0;
  virtual std::optional<DisplayMode> mode(uint32_t id) = 0;
  virtual bool is_builtin(uint32_t id) = 0;
  virtual bool is_main(uint32_t id) = 0;
};

// Power assertions. Failures carry the system's status code.
class Power {
 public:
  virtual ~Power() = default;
  // Wakes the display; the returned assertion is released with `release`.
  virtual common::Result<uint32_t, uint32_t> declare_user_activity(const std::string& name) = 0;
  // Keeps the display from idling to sleep until released.
  virtual common::Result<uint32_t, uint32_t> hold_display_awake(const std::string& name) = 0;
  virtual void release(uint32_t assertion) = 0;
  // How a failure's status reads in a log line: the system's facility and its code.
  virtual std::string describe(uint32_t status) const;
};

// The system cursor as an image: its size and hot spot in points, and its pixels,
// premultiplied blue, green, red, alpha, at its own resolution.
struct SystemCursor {
  double width_pt = 0, height_pt = 0;
  double hot_x_pt = 0, hot_y_pt = 0;
  uint32_t px_width = 0, px_height = 0;
  std::vector<uint8_t> bgra;  // px_width * 4 * px_height
  uint64_t serial = 0;        // the same for the same image; 0: not known
};

struct PointerLocation {
  double x = 0, y = 0;  // global points
};

class PointerServer {
 public:
  virtual ~PointerServer() = default;
  // Nothing when no pointer event can be made.
  virtual std::optional<PointerLocation> location() = 0;
  // Nothing when the system cursor has no image for this process.
  virtual std::optional<SystemCursor> current_cursor() = 0;
};

// What the self-check asks beyond the capture role.
class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool post_event_preflight() = 0;
  virtual bool accessibility_trusted() = 0;
  // "default", "ask", "allow", "deny", "unknown", or nothing where the pasteboard
  // has no access behaviour.
  virtual std::optional<std::string> pasteboard_access() = 0;
  // Where the local-network step sends its one byte (IPv4, host order).
  virtual uint32_t local_network_address() = 0;
  virtual uint16_t local_network_port() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Clock& clock() = 0;
  virtual DisplayServer& displays() = 0;
  virtual Power& power() = 0;
  virtual PointerServer& pointer() = 0;
  virtual CaptureServer& capture() = 0;
  virtual Permissions& permissions() = 0;
  // A poster for the calling thread (with a device connection of its own).
  virtual std::unique_ptr<EventPoster> event_poster() = 0;
  virtual AudioServer& audio() = 0;
  // The general pasteboard for the calling thread; nothing when there is none.
  virtual std::unique_ptr<Pasteboard> general_pasteboard() = 0;
};

// The backend in use: the one installed last, else the X11 backend (made on first use).
Backend& backend();
// Installs `b` for the process (nullptr returns to the X11 backend). Call it before
// any thread uses the backend; returns the previous installed one.
std::shared_ptr<Backend> install(std::shared_ptr<Backend> b);

}  // namespace platform

// Which window shows a page address: the home window "main" or a session window of its own,
// each new session window cascaded 32 points right of and below the most recent one still
// open (eight slots, then a fresh centred run). The window operations come from the shell
// through `Ops`; from a worker thread its queries wait for the event loop and its commands
// are posted in order.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/url.h"

namespace windows {

inline constexpr std::string_view kHome = "main";

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct PhysicalPosition {
  int x = 0;
  int y = 0;
};

using Error = std::string;
using Status = common::Status<Error>;

// The shell's window operations, by label. None logs.
class Ops {
 public:
  virtual ~Ops() = default;
  virtual bool exists(std::string_view label) = 0;  // the registry only, never waits
  // The window's close has begun: it goes once its page has had its say, and places no window
  // any more. Never waits.
  virtual bool closing(std::string_view label) = 0;
  virtual common::Result<common::url::Url, Error> address(std::string_view label) = 0;
  virtual Status navigate(std::string_view label, const common::url::Url& url) = 0;
  virtual common::Result<bool, Error> minimized(std::string_view label) = 0;
  virtual common::Result<double, Error> scale_factor(std::string_view label) = 0;
  virtual common::Result<PhysicalPosition, Error> outer_position(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  // Makes a window of `width` × `height` logical points; centred without a position.
  virtual Status build(std::string_view label, const common::url::Url& url, double width, double height,
                       std::optional<Point> position) = 0;
};

// The session windows that open_session created, oldest first, with their slots (0–7); a
// window that is gone or closing is dropped at the next placement.
class Cascade {
 public:
  struct Entry {
    std::string label;
    std::size_t slot = 0;
  };
  std::vector<Entry> entries() const;

 private:
  friend Status open_session(Ops&, Cascade&, std::string_view, std::string_view, common::url::Url);
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

Status open(Ops& ops, Cascade& cascade, common::url::Url url);
Status open_session(Ops& ops, Cascade& cascade, std::string_view label, std::string_view path, common::url::Url url);
Status open_home(Ops& ops, common::url::Url url);
Status raise(Ops& ops, std::string_view label);

inline constexpr double kHomeWidth = 1120, kHomeHeight = 678;
inline constexpr double kSessionWidth = 1280, kSessionHeight = 768;
inline constexpr double kCascadeStep = 32;
inline constexpr std::size_t kCascadeSlots = 8;

}  // namespace windows

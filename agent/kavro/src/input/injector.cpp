#include "input/injector.h"

#include <cmath>

#include "platform/display_outputs.h"
#include "common/log.h"
#include "platform/numeric.h"

namespace input::mac::cg {

constexpr std::string_view kLog = "vellmar_kavro::media";
using platform::MouseEventType;

namespace {

struct ButtonEvents {
  MouseEventType press, release;
  uint32_t mouse_button;
};
// By viewer button: main, middle, secondary, back, forward.
constexpr std::array<ButtonEvents, 5> kButtons = {{
    {MouseEventType::LeftMouseDown, MouseEventType::LeftMouseUp, 0},
    {MouseEventType::OtherMouseDown, MouseEventType::OtherMouseUp, 2},
    {MouseEventType::RightMouseDown, MouseEventType::RightMouseUp, 1},
    {MouseEventType::OtherMouseDown, MouseEventType::OtherMouseUp, 3},
    {MouseEventType::OtherMouseDown, MouseEventType::OtherMouseUp, 4},
}};

struct Modifier {
  uint16_t keycode;
  uint8_t bit;
};
constexpr std::array<Modifier, 8> kModifiers = {{
    {56, 0}, {60, 1}, {59, 2}, {62, 3}, {58, 4}, {61, 5}, {55, 6}, {54, 7},
}};

constexpr int64_t kDoubleClickNs = 500'000'000;
constexpr double kDoubleClickDistance = 4.0;

const std::string kNoMouseEvent = "CGEventCreateMouseEvent made no event";

double divisor(int64_t n) { return n > 1 ? double(n) : 1.0; }

// Adds a finite value to its carry and takes the whole part, halves away from zero.
int32_t whole_lines(double value, double& carry) {
  if (!std::isfinite(value)) return 0;
  const double v = carry + value;
  const double r = std::round(v);
  carry = v - r;
  return platform::clamp_to<int32_t>(r);
}

}  // namespace

CgInjector::CgInjector(PointerSpace space, const common::clock::Clock& clock)
    : clock_(clock), space_(space), table_(key_table()) {
  platform::Backend& b = platform::backend();
  allowed_ = b.permissions().post_event_preflight();
  if (!allowed_) common::log::warn(kLog, "kavro: accessibility is not granted to the vellmar app, so viewer input is dropped");
  refresh_bounds();
  poster_ = b.event_poster();
  if (auto at = b.pointer().location()) {
    location_x_ = at->x;
    location_y_ = at->y;
  }
}

CgInjector::~CgInjector() {
  if (denied_ > 0)
    common::log::warn(kLog, "kavro: dropped {} input events: accessibility is not granted to the vellmar app",
                      std::to_string(denied_));
}

bool CgInjector::refresh_bounds() {
  bounds_.reset();
  if (auto id = platform::macos::display_for_pixel_rect(space_.rect)) bounds_ = platform::backend().displays().bounds(*id);
  if (!bounds_)
    common::log::warn(kLog, "kavro: no attached display has the pixel rect {}, so pointer moves are dropped",
                      space_.rect.debug());
  return bounds_.has_value();
}

uint64_t CgInjector::flags() const {
  uint64_t f = 0;
  if (modifiers_ & 0x03) f |= platform::kFlagShift;
  if (modifiers_ & 0x0c) f |= platform::kFlagControl;
  if (modifiers_ & 0x30) f |= platform::kFlagAlternate;
  if (modifiers_ & 0xc0) f |= platform::kFlagCommand;
  return f;
}

common::Status<std::string> CgInjector::move_to(double x, double y, std::optional<platform::MouseDelta> delta) {
  platform::MouseEvent e;
  e.type = MouseEventType::MouseMoved;
  e.button = 0;
  if (buttons_ & 0x01) {
    e.type = MouseEventType::LeftMouseDragged;
  } else if (buttons_ & 0x04) {
    e.type = MouseEventType::RightMouseDragged;
    e.button = 1;
  } else if (buttons_ & 0x1a) {
    e.type = MouseEventType::OtherMouseDragged;
    e.button = (buttons_ & 0x02) ? 2 : (buttons_ & 0x08) ? 3 : 4;
  }
  e.x = x;
  e.y = y;
  e.delta = delta;
  e.flags = flags();
  if (!poster_->post_mouse(e)) return common::err(kNoMouseEvent);
  location_x_ = x;
  location_y_ = y;
  return common::ok;
}

common::Status<std::string> CgInjector::inject(const InputEvent& event) {
  if (!allowed_) {
    ++denied_;
    return common::ok;
  }
  if (const auto* m = std::get_if<Move>(&event)) {
    if (!bounds_) return common::ok;
    const Pixel p = space_.to_desktop(m->x, m->y);
    const auto& r = space_.rect;
    const double x = bounds_->x + bounds_->width * double(p.x - int64_t{r.left}) / divisor(r.width());
    const double y = bounds_->y + bounds_->height * double(p.y - int64_t{r.top}) / divisor(r.height());
    return move_to(x, y, std::nullopt);
  }
  if (const auto* m = std::get_if<MoveRel>(&event)) {
    platform::PointerLocation at = platform::backend().pointer().location().value_or(platform::PointerLocation{});
    double x = at.x + m->dx, y = at.y + m->dy;
    if (bounds_) {
      const auto& r = space_.rect;
      const double w = double(r.width()), h = double(r.height());
      x = std::clamp(x, bounds_->x, std::max(bounds_->x, bounds_->x + bounds_->width * (w - 1) / divisor(r.width())));
      y = std::clamp(y, bounds_->y, std::max(bounds_->y, bounds_->y + bounds_->height * (h - 1) / divisor(r.height())));
    }
    return move_to(x, y, platform::MouseDelta{m->dx, m->dy});
  }
  if (const auto* b = std::get_if<Button>(&event)) return button(*b);
  if (const auto* w = std::get_if<Wheel>(&event)) return wheel(*w);
  if (const auto* k = std::get_if<Key>(&event)) return key(*k);
  const auto& v = std::get<VirtualKey>(event);
  common::log::debug(kLog, "kavro: dropped pause (virtual key {}): a mac has no such key",
                     std::to_string(v.virtual_key));
  return common::ok;
}

common::Status<std::string> CgInjector::button(const Button& b) {
  if (b.button >= kButtons.size()) return common::ok;
  Click& c = clicks_[b.button];
  const uint8_t bit = uint8_t(1u << b.button);
  uint64_t count = 1;
  if (b.down) {
    const common::clock::Instant now = clock_.now();
    if (c.at && (now - *c.at).count() <= kDoubleClickNs &&
        std::hypot(location_x_ - c.x, location_y_ - c.y) <= kDoubleClickDistance)
      count = c.count + 1;
    c = Click{location_x_, location_y_, count, now};
    buttons_ |= bit;
  } else {
    buttons_ &= uint8_t(~bit);
    count = c.at ? c.count : 1;
  }
  platform::MouseEvent e;
  e.type = b.down ? kButtons[b.button].press : kButtons[b.button].release;
  e.x = location_x_;
  e.y = location_y_;
  e.button = kButtons[b.button].mouse_button;
  e.click_state = static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX));
  e.flags = flags();
  if (!poster_->post_mouse(e)) return common::err(kNoMouseEvent);
  return common::ok;
}

common::Status<std::string> CgInjector::wheel(const Wheel& w) {
  const int32_t vertical = whole_lines(w.dy * 0.025, line_carry_v_);
  const int32_t horizontal = whole_lines(w.dx * -0.025, line_carry_h_);
  if (vertical == 0 && horizontal == 0) return common::ok;
  platform::ScrollEvent e{vertical, horizontal, location_x_, location_y_, flags()};
  if (!poster_->post_scroll(e)) return common::err(std::string("CGEventCreateScrollWheelEvent2 made no event"));
  return common::ok;
}

common::Status<std::string> CgInjector::key(const Key& k) {
  auto found = table_.find(ScanKey{k.scancode, k.extended});
  if (found == table_.end()) {
    if (k.scancode == 42 && k.extended)
      common::log::debug(kLog, "kavro: dropped the extended-42 half of printscreen's sequence: a mac has no such key");
    else if (k.scancode == 55 && k.extended)
      common::log::debug(kLog, "kavro: dropped printscreen: a mac has no such key");
    else
      common::log::debug(kLog, "kavro: dropped scancode {} (extended {}): it has no mac keycode",
                         std::to_string(k.scancode), (k.extended ? "true" : "false"));
    return common::ok;
  }
  const uint16_t keycode = found->second;
  for (const auto& m : kModifiers) {
    if (m.keycode != keycode) continue;
    if (k.down) modifiers_ |= uint8_t(1u << m.bit);
    else modifiers_ &= uint8_t(~(1u << m.bit));
  }
  if (!poster_->post_key(platform::KeyEvent{keycode, k.down, flags()}))
    return common::err(std::string("CGEventCreateKeyboardEvent made no event"));
  return common::ok;
}

common::Status<std::string> CgInjector::inject_all(const std::vector<InputEvent>& events) {
  for (const auto& e : coalesce(events)) {
    auto s = inject(e);
    if (!s) return s;
  }
  return common::ok;
}

}  // namespace input::mac::cg

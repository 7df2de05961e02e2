#include "platform/linux/xtest_poster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "platform/linux/x11_connection.h"
#include "platform/numeric.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace platform::x11 {
namespace {

// macOS virtual key code → Linux input key code (an X server's evdev key map adds 8).
constexpr std::pair<uint16_t, uint8_t> kMacToInput[] = {
    {0, 30},    {1, 31},    {2, 32},    {3, 33},    {4, 35},    {5, 34},    {6, 44},    {7, 45},
    {8, 46},    {9, 47},    {10, 86},   {11, 48},   {12, 16},   {13, 17},   {14, 18},   {15, 19},
    {16, 21},   {17, 20},   {18, 2},    {19, 3},    {20, 4},    {21, 5},    {22, 7},    {23, 6},
    {24, 13},   {25, 10},   {26, 8},    {27, 12},   {28, 9},    {29, 11},   {30, 27},   {31, 24},
    {32, 22},   {33, 26},   {34, 23},   {35, 25},   {36, 28},   {37, 38},   {38, 36},   {39, 40},
    {40, 37},   {41, 39},   {42, 43},   {43, 51},   {44, 53},   {45, 49},   {46, 50},   {47, 52},
    {48, 15},   {49, 57},   {50, 41},   {51, 14},   {53, 1},    {54, 126},  {55, 125},  {56, 42},
    {57, 58},   {58, 56},   {59, 29},   {60, 54},   {61, 100},  {62, 97},   {64, 187},  {65, 83},
    {67, 55},   {69, 78},   {71, 69},   {72, 115},  {73, 114},  {74, 113},  {75, 98},   {76, 96},
    {78, 74},   {79, 188},  {80, 189},  {81, 117},  {82, 82},   {83, 79},   {84, 80},   {85, 81},
    {86, 75},   {87, 76},   {88, 77},   {89, 71},   {90, 190},  {91, 72},   {92, 73},   {93, 124},
    {94, 89},   {95, 121},  {96, 63},   {97, 64},   {98, 65},   {99, 61},   {100, 66},  {101, 67},
    {102, 123}, {103, 87},  {104, 122}, {105, 183}, {106, 186}, {107, 184}, {109, 68},  {110, 127},
    {111, 88},  {113, 185}, {114, 110}, {115, 102}, {116, 104}, {117, 111}, {118, 62},  {119, 107},
    {120, 60},  {121, 109}, {122, 59},  {123, 105}, {124, 106}, {125, 108}, {126, 103},
};

constexpr std::array<int16_t, 128> build_table() {
  std::array<int16_t, 128> t{};
  for (auto& v : t) v = -1;
  for (const auto& [mac, input] : kMacToInput) t[mac] = static_cast<int16_t>(input + 8);
  return t;
}
constexpr auto kTable = build_table();

// X buttons by the event's mouse button number: left, right, centre, back, forward.
constexpr std::array<unsigned, 5> kButtons = {1, 3, 2, 8, 9};

bool is_press(MouseEventType t) {
  return t == MouseEventType::LeftMouseDown || t == MouseEventType::RightMouseDown ||
         t == MouseEventType::OtherMouseDown;
}
bool is_release(MouseEventType t) {
  return t == MouseEventType::LeftMouseUp || t == MouseEventType::RightMouseUp ||
         t == MouseEventType::OtherMouseUp;
}

constexpr int64_t kMaxNotches = 100;

class XTestPoster final : public EventPoster {
 public:
  bool post_mouse(const MouseEvent& e) override {
    if (!connected()) return false;
    Display* d = c_->dpy();
    // The pointer goes where the event says first, as a device's press lands where the
    // pointer is.
    XTestFakeMotionEvent(d, -1, round_to<int>(e.x), round_to<int>(e.y), CurrentTime);
    if (is_press(e.type) || is_release(e.type)) {
      if (e.button >= kButtons.size()) return flush();
      XTestFakeButtonEvent(d, kButtons[e.button], is_press(e.type) ? True : False, CurrentTime);
    }
    return flush();
  }

  bool post_scroll(const ScrollEvent& e) override {
    if (!connected()) return false;
    notches(e.vertical, carry_v_, 4, 5);
    notches(e.horizontal, carry_h_, 6, 7);
    return flush();
  }

  bool post_key(const KeyEvent& e) override {
    if (!connected()) return false;
    auto code = x_keycode(e.keycode);
    if (!code) return true;
    XTestFakeKeyEvent(c_->dpy(), *code, e.down ? True : False, CurrentTime);
    return flush();
  }

 private:
  // Clicks `positive` or `negative` once per whole notch in `lines`, keeping the rest.
  void notches(int32_t lines, double& carry, unsigned positive, unsigned negative) {
    if (lines == 0) return;
    const double v = carry + lines / kLinesPerNotch;
    const double whole = std::trunc(v);
    carry = v - whole;
    // A single record may not hold the input thread for long.
    const int64_t n = std::min<int64_t>(clamp_to<int64_t>(std::fabs(whole)), kMaxNotches);
    const unsigned button = whole > 0 ? positive : negative;
    for (int64_t i = 0; i < n; ++i) {
      XTestFakeButtonEvent(c_->dpy(), button, True, CurrentTime);
      XTestFakeButtonEvent(c_->dpy(), button, False, CurrentTime);
    }
  }

  // The connection, reopened after the server went away (or $DISPLAY changed).
  bool connected() {
    if (c_ && c_->stale()) c_.reset();
    if (!c_) c_ = Connection::open();
    return c_ != nullptr;
  }

  // A round trip, so that the server has acted on the event before anyone (the pointer
  // query of a relative move, on another connection) looks at its effect.
  bool flush() {
    XSync(c_->dpy(), False);
    return !c_->lost();
  }

  std::unique_ptr<Connection> c_;
  double carry_v_ = 0, carry_h_ = 0;
};

}  // namespace

std::optional<uint8_t> x_keycode(uint16_t mac_keycode) {
  if (mac_keycode >= kTable.size() || kTable[mac_keycode] < 0) return std::nullopt;
  return static_cast<uint8_t>(kTable[mac_keycode]);
}

std::unique_ptr<EventPoster> make_xtest_poster() { return std::make_unique<XTestPoster>(); }

}  // namespace platform::x11

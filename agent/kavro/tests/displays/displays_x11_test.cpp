// The display list of a real X server (Xvfb): its RandR monitors, and the layout log of
// the displays feature with a screen past the encoders' 4096-pixel axis.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "displays/displays.h"
#include "platform/display_outputs.h"
#include "platform/roles.h"
#include "testing/x11/xvfb.h"

// Xlib after gtest: its macros (None, Bool) clash with gtest names.
#include <X11/extensions/Xrandr.h>

namespace {

namespace x11 = vellmar::testing::x11;

void add_monitor(Display* d, const char* name, int x, int y, int w, int h, bool primary = false) {
  XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
  m->primary = primary;
  m->name = XInternAtom(d, name, False);
  m->x = x;
  m->y = y;
  m->width = w;
  m->height = h;
  m->mwidth = w / 4;
  m->mheight = h / 4;
  XRRSetMonitor(d, DefaultRootWindow(d), m);
  XRRFreeMonitors(m);
  XSync(d, False);
}

TEST(X11Displays, MonitorsBecomeEntries) {
  x11::Xvfb server(5000, 1200);
  server.export_display();
  common::log::ScopedCapture logs;
  auto list = displays::mac::entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].output.rect, (capture::Rect{0, 0, 5000, 1200}));
  EXPECT_EQ(list[0].dpi, 96u);
  EXPECT_EQ(list[0].label, "external display");
  EXPECT_GE(list[0].refresh_hz, 1u);
  auto id = displays::mac::display_id(list[0].output);
  ASSERT_TRUE(id);
  EXPECT_EQ(platform::macos::display_for_pixel_rect(list[0].output.rect), id);

  displays::Displays feature;
  feature.adopt(list);
  EXPECT_EQ(logs.sink().count("kavro: display 0 is 5000x1200, over h.264's 4096 axis cap — it will be downscaled"), 1u);

  // Two monitors side by side instead of the one screen.
  Display* d = server.connect();
  add_monitor(d, "LEFT", 0, 0, 4096, 1200);
  add_monitor(d, "RIGHT", 4096, 0, 904, 1200);
  auto two = displays::mac::entries();
  std::vector<capture::Rect> rects;
  for (const auto& e : two) rects.push_back(e.output.rect);
  EXPECT_NE(std::find(rects.begin(), rects.end(), capture::Rect{0, 0, 4096, 1200}), rects.end());
  EXPECT_NE(std::find(rects.begin(), rects.end(), capture::Rect{4096, 0, 5000, 1200}), rects.end());
  logs.sink().clear();
  feature.adopt(two);
  // The whole screen stays listed beside them; only it is over the cap.
  EXPECT_EQ(logs.sink().count("over h.264's 4096 axis cap"), 1u);
  EXPECT_EQ(logs.sink().count("is 5000x1200, over h.264's 4096 axis cap"), 1u);
  EXPECT_EQ(logs.sink().count("kavro: virtual desktop (0,0)-(5000,1200), 5000x1200"), 1u);
}

// The backend keeps a monitor's refresh rate for a moment; a new geometry shows at once.
TEST(X11Displays, ModeFollowsAMonitorThatMovedAtOnce) {
  x11::Xvfb server(3000, 1000);
  server.export_display();
  Display* d = server.connect();
  add_monitor(d, "LEFT", 0, 0, 1500, 1000);
  const auto left = static_cast<std::uint32_t>(XInternAtom(d, "LEFT", False));
  auto before = platform::macos::mode_sizes(left);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->pixel_width, 1500);
  ASSERT_TRUE(platform::backend().displays().mode(left));
  const double hz = platform::backend().displays().mode(left)->refresh_hz;

  XRRDeleteMonitor(d, DefaultRootWindow(d), left);
  add_monitor(d, "LEFT", 0, 0, 1200, 800);
  auto after = platform::macos::mode_sizes(left);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pixel_width, 1200);
  EXPECT_EQ(after->pixel_height, 800);
  EXPECT_EQ(platform::macos::pixel_rect(left), (capture::Rect{0, 0, 1200, 800}));
  EXPECT_EQ(platform::backend().displays().mode(left)->refresh_hz, hz);
}

std::vector<std::string> primaries(const displays::EntryList& list) {
  std::vector<std::string> out;
  for (const auto& e : list)
    if (e.primary) out.push_back(e.id);
  return out;
}

// Exactly one display is the main one: the server's primary monitor, and on a server that
// marks none (Xvfb) the one at the desktop's origin, as start-up captures it.
TEST(X11Displays, ExactlyOneDisplayIsPrimary) {
  x11::Xvfb server(2000, 1000);
  server.export_display();
  Display* d = server.connect();
  add_monitor(d, "RIGHT", 1000, 0, 1000, 1000);
  add_monitor(d, "LEFT", 0, 0, 1000, 1000);
  const std::string right = "display-" + std::to_string(XInternAtom(d, "RIGHT", False));

  auto list = displays::mac::entries();
  ASSERT_GE(list.size(), 2u);
  auto main = primaries(list);
  ASSERT_EQ(main.size(), 1u);
  const auto at_origin = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == main[0]; });
  EXPECT_EQ(at_origin->output.rect.left, 0);
  EXPECT_EQ(at_origin->output.rect.top, 0);

  displays::Displays feature;
  feature.adopt(list);
  const auto hello = feature.hello_displays();
  EXPECT_EQ(std::count_if(hello.begin(), hello.end(), [](const auto& h) { return h.primary; }), 1);

  // A monitor the server marks primary wins over the origin.
  XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, "RIGHT", False));
  add_monitor(d, "RIGHT", 1000, 0, 1000, 1000, true);
  EXPECT_EQ(primaries(displays::mac::entries()), std::vector<std::string>{right});
}

}  // namespace

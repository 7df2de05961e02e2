// The main window's frame under a window manager (openbox): the page's header is the only
// title bar, the window carries its icon, the header moves and maximises the window, the
// page's own buttons work and, without a compositor, the window's edges resize it. Pictures at 1280 x 800 and 780 x 540 go to <build>/artifacts. A
// test binary of its own: the shell runs once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "common/text.h"
#include "app_page.h"
#include "run/run.h"
#include "shell/main_thread.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"
#include "app_x11.h"
#include <X11/extensions/XTest.h>

#include "testing/x11/wm_state.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEnv;
using testsupport::Page;

// What the window manager says of a window.
struct WmView {
  Display* d;

  std::vector<long> cardinals(Window w, const char* name) { return vellmar::testing::x11::cardinals(d, w, name); }
  bool in_state(Window w, const char* state) { return vellmar::testing::x11::in_state(d, w, state); }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XFlush(d);
  }
  void button(bool down) {
    XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
    XFlush(d);
  }
  void click(int x, int y) {
    move(x, y);
    button(true);
    button(false);
  }
};

// The page's header is the window's only chrome: the window manager draws no title bar, the
// window has its icon, dragging the header moves the window, a double click on it maximises
// and restores, and the page's buttons minimise, maximise and restore, and close (hide) it.
TEST(AppWindow, TheHeaderIsTheOnlyTitleBarAndItsButtonsWork) {
  AppEnv env({.width = 1600, .height = 1000, .window_manager = true});
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      auto finish = [&] { dp->app->exit(0); };
      got["buttons"] = page.until("return document.querySelectorAll('.window-buttons button').length;", "3");
      Window w = static_cast<Window>(shell::run_on_main([dp] { return dp->app->window("main")->native_id(); }).get());
      Display* xd = XOpenDisplay(env.x().display().c_str());
      if (!xd || !w) return finish();
      testsupport::x11::ignore_x_errors();
      WmView wm{xd};
      auto size_to = [&](int width, int height) {
        shell::run_on_main([dp, width, height] { dp->app->window("main")->set_inner_size({double(width), double(height)}); }).get();
        if (!testsupport::eventually([&] {
              auto g = testsupport::x11::geometry(xd, w);
              return g.width == unsigned(width) && g.height == unsigned(height);
            }))
          got["sizes not reached"] += common::format("{}x{} ", width, height);
        std::this_thread::sleep_for(500ms);
      };
      size_to(1280, 800);
      auto extents = wm.cardinals(w, "_NET_FRAME_EXTENTS");
      got["frame"] = extents.empty() ? "none" : common::format("{},{},{},{}", extents[0], extents[1], extents[2], extents[3]);
      auto icon = wm.cardinals(w, "_NET_WM_ICON");
      got["icon"] = icon.size() >= 2 ? common::format("{}x{} {}", icon[0], icon[1], icon.size()) : "none";
      got["shot 1280"] = testsupport::capture_screen("desktop-window-1280x800.png");

      // Drags from (x0, y0) to (x1, y1) in steps, the button held until `reached` sees the
      // window where the drag must leave it. A press goes through the page to the program
      // and on to the window manager, which a busy machine makes slow: a release that comes
      // first is rightly a click, and a window manager that grabs after the last step has
      // seen no motion. So the pointer goes on stirring at the end until the window is
      // there; a drag the program ignores never gets there.
      using Reached = std::function<bool(const testsupport::x11::Geometry&)>;
      auto drag = [&](int x0, int y0, int x1, int y1, const Reached& reached) {
        wm.move(x0, y0);
        wm.button(true);
        for (int i = 1; i <= 10; ++i) {
          wm.move(x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10);
          std::this_thread::sleep_for(30ms);
        }
        auto end = std::chrono::steady_clock::now() + 60s;
        while (!reached(testsupport::x11::geometry(xd, w)) && std::chrono::steady_clock::now() < end) {
          wm.move(x1 - 1, y1 - 1);
          wm.move(x1, y1);
          std::this_thread::sleep_for(100ms);
        }
        wm.button(false);
      };

      // Drag the header's empty middle by (80, 50); the window stays there once released.
      auto g0 = testsupport::x11::geometry(xd, w);
      auto moved_by_drag = [&](const testsupport::x11::Geometry& g) { return g.x - g0.x == 80 && g.y - g0.y == 50; };
      drag(g0.x + 400, g0.y + 20, g0.x + 480, g0.y + 70, moved_by_drag);
      auto g1 = g0;
      const bool dragged =
          testsupport::eventually([&] { return moved_by_drag(g1 = testsupport::x11::geometry(xd, w)); });
      got["dragged by"] = dragged ? "80,50" : common::format("{},{}", g1.x - g0.x, g1.y - g0.y);

      // A double click on the header maximises (on the product word, which leaves the press
      // to the header); another on its empty stretch restores, once: a press there reaching
      // two drag handlers restored and maximised again. Each state must hold, not flicker.
      auto double_click = [&](int x, int y) {
        wm.click(x, y);
        std::this_thread::sleep_for(60ms);
        wm.click(x, y);
      };
      auto maximised = [&] { return wm.in_state(w, "_NET_WM_STATE_MAXIMIZED_VERT"); };
      // Reached, and still so a moment later. A loaded machine may let one double click go
      // by as two clicks, so it gets a second try; a header that swallows the second press or
      // toggles twice fails every try.
      auto settles = [&](int x, int y, bool want) {
        for (int attempt = 0; attempt < 2; ++attempt) {
          if (maximised() != want) double_click(x, y);
          bool reached = testsupport::eventually([&] { return maximised() == want; });
          std::this_thread::sleep_for(800ms);
          if (reached && maximised() == want) return true;
        }
        return false;
      };
      got["double click"] = settles(g1.x + 50, g1.y + 20, true) ? "maximised" : "not maximised";
      auto gm = testsupport::x11::geometry(xd, w);
      got["double click again"] = settles(gm.x + 400, gm.y + 20, false) ? "restored" : "still maximised";

      // The page's buttons, 46 px each at the header's right end: minimise, maximise, close.
      auto button_at = [&](int from_right) {
        auto g = testsupport::x11::geometry(xd, w);
        wm.click(g.x + int(g.width) - 46 * from_right + 23, g.y + 20);
      };
      button_at(2);
      got["maximise"] = testsupport::eventually([&] { return wm.in_state(w, "_NET_WM_STATE_MAXIMIZED_VERT"); })
                            ? "maximised" : "not maximised";
      got["restore label"] = page.until(
          "return document.querySelector('[data-testid=\"window-maximize\"]').getAttribute('aria-label');", R"("restore")");
      std::this_thread::sleep_for(500ms);
      button_at(2);
      got["restore"] = testsupport::eventually([&] { return !wm.in_state(w, "_NET_WM_STATE_MAXIMIZED_VERT"); })
                           ? "restored" : "still maximised";
      std::this_thread::sleep_for(500ms);
      button_at(3);
      got["minimise"] = testsupport::eventually([&] { return wm.in_state(w, "_NET_WM_STATE_HIDDEN"); })
                            ? "minimised" : "not minimised";
      shell::run_on_main([dp] { dp->app->window("main")->show(); }).get();
      got["shown after minimise"] =
          testsupport::eventually([&] { return !wm.in_state(w, "_NET_WM_STATE_HIDDEN") && wm.viewable(w); }) ? "shown"
                                                                                                            : "hidden";
      std::this_thread::sleep_for(500ms);
      button_at(1);
      got["close"] = testsupport::eventually([&] { return !wm.viewable(w); }) ? "hidden" : "shown";

      shell::run_on_main([dp] { dp->app->window("main")->show(); }).get();
      got["shown after close"] = testsupport::eventually([&] { return wm.viewable(w); }) ? "shown" : "hidden";

      // Without a compositor the window has no decorations and brings resize edges of its
      // own: each side and a corner resize it, never below its minimum.
      size_to(1000, 700);
      auto settled = [&] {
        auto last = testsupport::x11::geometry(xd, w);
        for (int i = 0; i < 40; ++i) {
          std::this_thread::sleep_for(500ms);
          auto now = testsupport::x11::geometry(xd, w);
          if (now.x == last.x && now.y == last.y && now.width == last.width && now.height == last.height) break;
          last = now;
        }
        return last;
      };
      auto text = [](const testsupport::x11::Geometry& g) {
        return common::format("{},{} {}x{}", g.x, g.y, g.width, g.height);
      };
      auto moved = [&](const testsupport::x11::Geometry& g, int dx, int dy, int dw, int dh) {
        return text({g.x + dx, g.y + dy, unsigned(int(g.width) + dw), unsigned(int(g.height) + dh)});
      };
      const int edge = 2;  // inside the edge, from the window's border
      auto sized = [](unsigned width, unsigned height) {
        return [=](const testsupport::x11::Geometry& g) { return g.width == width && g.height == height; };
      };
      auto b = settled();
      drag(b.x + int(b.width) - edge, b.y + int(b.height) / 2, b.x + int(b.width) - edge + 100, b.y + int(b.height) / 2,
           sized(b.width + 100, b.height));
      auto r = settled();
      got["right edge"] = text(r);
      got["right edge want"] = moved(b, 0, 0, 100, 0);
      drag(r.x + int(r.width) / 2, r.y + int(r.height) - edge, r.x + int(r.width) / 2, r.y + int(r.height) - edge + 60,
           sized(r.width, r.height + 60));
      auto d = settled();
      got["bottom edge"] = text(d);
      got["bottom edge want"] = moved(r, 0, 0, 0, 60);
      drag(d.x + edge - 1, d.y + int(d.height) / 2, d.x + edge - 1 + 50, d.y + int(d.height) / 2,
           sized(d.width - 50, d.height));
      auto l = settled();
      got["left edge"] = text(l);
      got["left edge want"] = moved(d, 50, 0, -50, 0);
      drag(l.x + int(l.width) / 2, l.y + edge - 1, l.x + int(l.width) / 2, l.y + edge - 1 + 40,
           sized(l.width, l.height - 40));
      auto t = settled();
      got["top edge"] = text(t);
      got["top edge want"] = moved(l, 0, 40, 0, -40);
      got["shot resized"] = testsupport::capture_screen("desktop-window-resized.png");
      drag(t.x + int(t.width) - edge, t.y + int(t.height) - edge, t.x + 100, t.y + 100, sized(780, 540));
      auto c = settled();
      got["corner"] = text(c);
      got["corner want"] = text({t.x, t.y, 780, 540});

      size_to(780, 540);
      got["shot 780"] = testsupport::capture_screen("desktop-window-780x540.png");
      XCloseDisplay(xd);
      finish();
    });
  };
  std::string exe = std::string(std::getenv("VELLMAR_BIN_DIR")) + "/vellmar-desktop";
  char* argv[] = {exe.data(), nullptr};
  int code = run::run(1, argv, hooks);
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got["buttons"], "3");
  EXPECT_TRUE(got["frame"] == "none" || got["frame"] == "0,0,0,0") << got["frame"];
  EXPECT_EQ(got["icon"], "32x32 1026");
  EXPECT_EQ(got["dragged by"], "80,50");
  EXPECT_EQ(got["double click"], "maximised");
  EXPECT_EQ(got["double click again"], "restored");
  EXPECT_EQ(got["maximise"], "maximised");
  EXPECT_EQ(got["restore label"], R"("restore")");
  EXPECT_EQ(got["restore"], "restored");
  EXPECT_EQ(got["minimise"], "minimised");
  EXPECT_EQ(got["shown after minimise"], "shown");
  EXPECT_EQ(got["close"], "hidden");
  EXPECT_EQ(got["shown after close"], "shown");
  EXPECT_EQ(got["sizes not reached"], "");
  for (const char* edge : {"right edge", "bottom edge", "left edge", "top edge", "corner"})
    EXPECT_EQ(got[edge], got[std::string(edge) + " want"]) << edge;
  EXPECT_FALSE(got["shot 1280"].empty());
  EXPECT_FALSE(got["shot 780"].empty());
}

}  // namespace

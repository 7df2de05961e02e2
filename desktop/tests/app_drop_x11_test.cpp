// Files dropped on the real window from another program: while a dialog holds the window the
// drop is refused in words and the drag's source hears that nothing was taken; with the
// window free the same drop is taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "run/run.h"
#include "app_page.h"
// Last: the X headers' macros would break the ones above.
#include "app_env.h"
#include "app_x11.h"
#include "testing/x11/xdnd_source.h"

namespace {

using testsupport::AppEnv;
using testsupport::Page;
using vellmar::testing::x11::XdndSource;

// Drags `file` from a source of the test's own to (x, y) of window `w` and drops it there;
// answers what the window said of the drop.
std::string drop_on(Display* d, Window w, int x, int y, const std::string& file) {
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
  XdndSource src(std::getenv("DISPLAY"), "file://" + file + "\r\n");
  src.enter(w);
  src.move(rx, ry);
  src.serve(std::chrono::milliseconds(200));  // the list is asked for on entry
  src.move(rx + 4, ry + 2);
  return src.drop();
}

TEST(Drop, OverADialogIsRefusedInWordsAndTheSourceHearsSo) {
  AppEnv env;
  const auto file = env.session().dir() / "show.py";
  testsupport::write_file(file, "print('hello')\n");
  std::map<std::string, std::string> got;
  std::thread driver;
  run::Hooks hooks;
  hooks.after_setup = [&](run::Desktop& d) {
    driver = std::thread([&, dp = &d] {
      Page page{*dp};
      Display* xd = XOpenDisplay(nullptr);
      testsupport::x11::ignore_x_errors();
      page.until("return !!document.querySelector('.frame');", "true");
      Window w = 0;
      testsupport::eventually([&] { return (w = testsupport::x11::find_window(xd, "vellmar")) != 0; });
      page.click("app-menu-trigger");
      page.until("return !!document.querySelector('[data-testid=\"menu-report-issue\"]');", "true");
      page.click("menu-report-issue");
      page.until("return !!document.querySelector('[data-testid=\"report-issue-dialog\"]');", "true");
      got["over the dialog"] = drop_on(xd, w, 600, 300, file.native());
      got["said"] = page.until(
          "return [...document.querySelectorAll('[data-testid=\"toast-title\"]')].map((t) => t.textContent).join();",
          R"("show.py was not added")");
      got["shot"] = testsupport::capture_screen("front-drop-over-dialog-refused.png");
      // The window free again: the same drop is taken and read. Escape closes the notice
      // standing over the dialog, where the window leaves it no other room, then the dialog.
      page.until("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); "
                 "return !!document.querySelector('[data-testid=\"report-issue-dialog\"]');",
                 "false");
      got["window free"] = drop_on(xd, w, 600, 300, file.native());
      XCloseDisplay(xd);
      dp->app->exit(0);
    });
  };
  EXPECT_EQ(testsupport::run_in_process(hooks, driver), 0);
  EXPECT_EQ(got["over the dialog"], "not taken");
  EXPECT_EQ(got["said"], R"("show.py was not added")");
  EXPECT_FALSE(got["shot"].empty());
  EXPECT_EQ(got["window free"], "taken");
}

}  // namespace

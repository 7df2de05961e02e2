// The self-check and the power role against a real X server (Xvfb), and without one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/roles.h"
#include "platform/selfcheck.h"
#include "testing/x11/xvfb.h"

// Xlib after gtest: its macros (None, Bool) clash with gtest names.
#include <X11/extensions/scrnsaver.h>

namespace {

namespace x11 = vellmar::testing::x11;

std::string printed(int (*run)(std::FILE*), int& code) {
  std::FILE* f = std::tmpfile();
  code = run(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string pid_text() { return std::to_string(getpid()); }

TEST(X11SelfCheck, ReportsUnderXvfbAndWithoutADisplay) {
  {
    x11::Xvfb server(320, 200);
    server.export_display();
    int code = -1;
    auto plain = printed([](std::FILE* f) { return platform::macos::run_selfcheck(false, f); }, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(plain, "{\"screenCapturePreflight\":true,\"shareableContent\":\"ok\",\"displays\":1,"
                     "\"postEventPreflight\":true,\"axTrusted\":true,\"localNetworkSend\":\"ok\",\"pid\":" +
                         pid_text() + "}\n");
    auto grants = printed([](std::FILE* f) { return platform::macos::run_grants(f); }, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(grants, "{\"screenCapturePreflight\":true,\"postEventPreflight\":true,\"axTrusted\":true,"
                      "\"pasteboardAccess\":null}\n");

    // Power assertions hold and release on the same server.
    auto& power = platform::backend().power();
    auto held = power.hold_display_awake("vellmar kavro session");
    ASSERT_TRUE(held);
    auto active = power.declare_user_activity("vellmar kavro session");
    ASSERT_TRUE(active);
    power.release(*active);
    power.release(*held);
  }
  unsetenv("DISPLAY");
  int code = -1;
  auto plain = printed([](std::FILE* f) { return platform::macos::run_selfcheck(false, f); }, code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(plain, "{\"screenCapturePreflight\":false,\"shareableContent\":\"skipped\",\"displays\":0,"
                   "\"postEventPreflight\":false,\"axTrusted\":false,\"localNetworkSend\":\"ok\",\"pid\":" +
                       pid_text() + "}\n");
  EXPECT_EQ(platform::macos::selfcheck(true).shareable_content, "error:-1");
  EXPECT_EQ(printed([](std::FILE* f) { return platform::macos::run_grants(f); }, code),
            "{\"screenCapturePreflight\":false,\"postEventPreflight\":false,\"axTrusted\":false,"
            "\"pasteboardAccess\":null}\n");
  auto refused = platform::backend().power().hold_display_awake("vellmar kavro session");
  ASSERT_FALSE(refused);
  // The log line names what failed here, not another system's facility.
  EXPECT_EQ(platform::backend().power().describe(refused.error()), "x11: the display cannot be opened");

  // A report that cannot be written exits with 20.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(platform::macos::print_report("{}", full), 20);
  std::fclose(full);
}

// The display-awake assertion keeps the server's screen saver from starting; released,
// the saver starts again after its time-out.
TEST(X11Power, HeldAssertionSuspendsTheScreenSaver) {
  x11::Xvfb server(160, 120);
  server.export_display();
  Display* d = server.connect();
  auto saver_on = [&] {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
    const bool on = info->state == ScreenSaverOn;
    XFree(info);
    return on;
  };
  // The saver's state as soon as it reads `want`, or after `ms`.
  auto settles = [&](bool want, int ms) {
    for (int waited = 0; waited < ms && saver_on() != want; waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return saver_on();
  };
  auto& power = platform::backend().power();
  auto held = power.hold_display_awake("vellmar kavro session");
  ASSERT_TRUE(held);
  XSetScreenSaver(d, 1, 0, DontPreferBlanking, AllowExposures);
  XResetScreenSaver(d);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_FALSE(saver_on());
  power.release(*held);
  EXPECT_TRUE(settles(true, 5000));
  // Declared activity ends a running saver.
  auto active = power.declare_user_activity("vellmar kavro session");
  ASSERT_TRUE(active);
  power.release(*active);
  EXPECT_FALSE(settles(false, 1000));
}

}  // namespace

// The screen-recording grant is this process's own: whether it can read the X display it runs
// on, asked of that display, not of the streamer's self-check (which may be slow or missing).
#include <gtest/gtest.h>

#include <chrono>

#include "support.h"
#include "sys/tools.h"
#include "tcc/tcc.h"
// Last: the X headers' macros would break project headers.
#include "testing/x11/xvfb.h"

namespace {

using namespace std::chrono_literals;
using common::log::Level;

TEST(TccScreen, TheGrantIsWhetherThisProcessCanReadItsXDisplay) {
  vellmar::testing::x11::Xvfb x(320, 240);
  x.export_display();
  // The program's own window holds a connection all along: without one the server resets
  // whenever the check's connection closes, and refuses the next one meanwhile.
  x.connect();
  testsupport::TempDir root;
  std::filesystem::create_directories(root / "app");
  std::filesystem::create_directories(root / "data");
  sys::override_self_exe_for_tests(root / "app/vellmar-desktop");
  // A self-check slower than its deadline, as on a loaded machine: it has no say here, and
  // is not even asked.
  const auto asked = root / "app/asked";
  testsupport::write_script(root / "app/vellmar-kavro", "touch '" + asked.native() + "'; exec sleep 30");
  testsupport::LogRecorder log;
  // The read's deadline as long as any wait of these tests: a busy server answers late.
  tcc::LinuxScreenAccess screen(std::nullopt, 60s);
  EXPECT_TRUE(screen.preflight());
  EXPECT_TRUE(screen.request());
  EXPECT_FALSE(std::filesystem::exists(asked)) << "the grant waited for the self-check";
  tcc::report_once(root / "data", screen);
  EXPECT_EQ(testsupport::read_file(root / "data/ipc/tcc.json").substr(0, 47),
            "{\"screen_recording\":true,\"accessibility\":null,\"");
  // No self-check at all: the same.
  std::filesystem::remove(root / "app/vellmar-kavro");
  tcc::report_once(root / "data", screen);
  EXPECT_EQ(testsupport::read_file(root / "data/ipc/tcc.json").substr(0, 47),
            "{\"screen_recording\":true,\"accessibility\":null,\"");

  // The display gone: no grant, said once; back again: granted, and said so.
  x.disconnect();
  x.stop();
  EXPECT_FALSE(screen.preflight());
  EXPECT_FALSE(screen.preflight());
  EXPECT_EQ(log.count(Level::Warn, "screen recording: this app cannot read the x display " + x.display() + ": "), 1);
  x.start();
  x.connect();
  EXPECT_TRUE(screen.preflight());
  EXPECT_TRUE(log.has(Level::Info, "screen recording: the x display can be read again"));
  // Another display named outright, on a server that runs.
  EXPECT_TRUE(tcc::LinuxScreenAccess(x.display(), 60s).preflight());
  EXPECT_EQ(tcc::x_display_unreadable(x.display(), 60s), std::nullopt);
}

}  // namespace

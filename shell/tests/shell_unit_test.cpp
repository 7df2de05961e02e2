#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/assets.h"
#include "shell/main_thread.h"
#include "shell/tray.h"

namespace {

TEST(ShellTray, LabelsKeepTheirUnderscores) {
  EXPECT_EQ(shell::tray_label("status: auth_error"), "status: auth__error");
  EXPECT_EQ(shell::tray_label("plain"), "plain");
}

TEST(ShellAssets, EveryUnknownPathFallsBackToTheEntryPage) {
  // Brotli of "<p>hi</p>" with the smallest window, stored uncompressed (a meta-block).
  static const char kIndex[] = "\x0b\x04\x80\x3c\x70\x3e\x68\x69\x3c\x2f\x70\x3e\x03";
  const shell::Asset table[] = {{"/index.html", {kIndex, sizeof kIndex - 1}}};
  for (const char* path : {"/", "", "/some/route/", "/index", "/missing.js"}) {
    auto s = shell::serve_path(table, path);
    ASSERT_TRUE(s) << path;
    EXPECT_EQ(s->bytes, "<p>hi</p>") << path;
    EXPECT_EQ(s->content_type, "text/html");
  }
  EXPECT_EQ(shell::content_type("/icon.svg", "<svg"), "image/svg+xml");
}

TEST(ShellMainThread, WaitersFailWhenTheLoopIsGone) {
  // No loop has opened the queue: a closure is refused and its future fails at once.
  auto fut = shell::run_on_main([] { return 1; });
  EXPECT_THROW(fut.get(), std::future_error);
}

}  // namespace

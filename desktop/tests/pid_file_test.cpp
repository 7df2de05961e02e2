#include <gtest/gtest.h>
#include <unistd.h>

#include "pid_file/pid_file.h"
#include "support.h"

namespace {

using common::log::Level;
using testsupport::read_file;
using testsupport::write_file;

TEST(PidFile, WritesTheIdWholeCreatingTheFolder) {
  testsupport::TempDir root;
  for (int i = 0; i < 2; ++i) {
    auto p = pid_file::write(root.path(), "tmp/gui.pid");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, root / "tmp/gui.pid");
  }
  EXPECT_EQ(read_file(root / "tmp/gui.pid"), std::to_string(::getpid()));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root / "tmp")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(PidFile, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  testsupport::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  write_file(root / "victim", "keep");
  std::filesystem::create_symlink(root / "victim", root / ("tmp/tray.pid." + std::to_string(::getpid()) + ".tmp"));
  ASSERT_TRUE(pid_file::write(root.path(), "tmp/tray.pid").ok());
  EXPECT_EQ(read_file(root / "victim"), "keep");
  EXPECT_EQ(read_file(root / "tmp/tray.pid"), std::to_string(::getpid()));
}

TEST(PidFile, RemovesOnlyItsOwnMarker) {
  testsupport::TempDir root;
  std::filesystem::create_directories(root / "tmp");
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string content;
    bool removed;
  } cases[] = {
      {me, true}, {" " + me + "\n", true}, {"+" + me, true},
      {"1", false}, {"not a number", false}, {me + "x", false}, {"-" + me, false}, {"99999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testsupport::LogRecorder log;
    write_file(root / "tmp/gui.pid", c.content);
    pid_file::remove(root.path(), "tmp/gui.pid");
    EXPECT_EQ(std::filesystem::exists(root / "tmp/gui.pid"), !c.removed);
    EXPECT_EQ(log.has(Level::Debug, "leaving " + (root / "tmp/gui.pid").native() + " alone — it belongs to another instance"),
              !c.removed);
  }
  std::filesystem::remove(root / "tmp/gui.pid");
  testsupport::LogRecorder log;
  pid_file::remove(root.path(), "tmp/gui.pid");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace

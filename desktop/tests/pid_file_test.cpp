#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pid_file/pid_file.h"
#include "support.h"

namespace {

using common::log::Level;
using testsupport::read_file;
using testsupport::write_file;

std::string slurp(const std::filesystem::path& p) { return std::filesystem::exists(p) ? read_file(p) : std::string(); }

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
  const std::string instance = "another instance", user = "another user";
  struct Case {
    std::string content;
    bool removed;
    std::string belongs = {};
    bool other_owner = false;  // only the superuser can make one
  } cases[] = {
      {me, true}, {" " + me + "\n", true}, {"+" + me, true},
      {"1", false, instance}, {"not a number", false, instance}, {me + "x", false, instance},
      {"-" + me, false, instance}, {"99999999999", false, instance}, {me, false, user, true},
  };
  std::string untried;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + (c.other_owner ? " of another user" : ""));
    write_file(root / "tmp/gui.pid", c.content);
    // (This user's own chown to itself would succeed and make no marker of another user.)
    if (c.other_owner && (::geteuid() != 0 || ::chown((root / "tmp/gui.pid").c_str(), testsupport::kNobody,
                                                      static_cast<gid_t>(-1)) != 0)) {
      untried = "a marker of another user, which only the superuser can make";
      continue;
    }
    testsupport::LogRecorder log;
    pid_file::remove(root.path(), "tmp/gui.pid");
    EXPECT_EQ(std::filesystem::exists(root / "tmp/gui.pid"), !c.removed);
    if (!c.removed) {
      EXPECT_TRUE(log.has(Level::Debug, "leaving " + (root / "tmp/gui.pid").native() + " alone — it belongs to " + c.belongs));
    }
    EXPECT_EQ(log.lines().size(), c.removed ? 0u : 1u);
  }
  std::filesystem::remove(root / "tmp/gui.pid");
  testsupport::LogRecorder log;
  pid_file::remove(root.path(), "tmp/gui.pid");
  EXPECT_TRUE(log.lines().empty());
  // The cases tried held; the one this user could not make is said as a skip, not a pass.
  if (!untried.empty()) GTEST_SKIP() << "not tried: " << untried;
}

// The root's path is a link turned to another folder and back while the program runs: each
// marker goes from the folder it was written in, whatever the path names when it goes.
TEST(PidFile, AMarkerIsRemovedFromTheFolderItWasWrittenIn) {
  testsupport::TempDir top;
  const auto root = top / "root", a = top / "a", b = top / "b";
  const std::string me = std::to_string(::getpid());
  auto point = [&](const std::filesystem::path& to) {
    std::filesystem::remove(root);
    std::filesystem::create_directory_symlink(to, root);
  };
  struct Case {
    const char* what;
    std::vector<std::string> steps;  // "a", "b": the root points there; "write"
    std::string left_in_a;           // the marker's content after the writes, before the removal
    std::string left_in_b;
  } cases[] = {
      {"written, the root turned away", {"a", "write", "b"}, me, ""},
      {"written, the root turned away and back", {"a", "write", "b", "a"}, me, ""},
      {"written on both sides", {"a", "write", "b", "write", "a"}, "", me},
      {"written on both sides, then again", {"a", "write", "b", "write", "a", "write"}, me, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& dir : {a, b}) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir / "tmp");
    }
    pid_file::Markers markers;
    for (const auto& step : c.steps) {
      if (step == "write") ASSERT_EQ(markers.write(root, "tmp/tray.pid").value(), root / "tmp/tray.pid");
      else point(step == "a" ? a : b);
    }
    // Each marker stands in one folder at most: the one the root named at its last write.
    EXPECT_EQ(slurp(a / "tmp/tray.pid"), c.left_in_a);
    EXPECT_EQ(slurp(b / "tmp/tray.pid"), c.left_in_b);
    // Another marker of the same folder is not touched.
    write_file(root / "tmp/gui.pid", me);
    markers.remove("tmp/tray.pid");
    EXPECT_FALSE(std::filesystem::exists(a / "tmp/tray.pid"));
    EXPECT_FALSE(std::filesystem::exists(b / "tmp/tray.pid"));
    EXPECT_EQ(read_file(root / "tmp/gui.pid"), me);
    std::filesystem::remove(root / "tmp/gui.pid");
    // Removed once: a second removal, or one of a marker never written, does nothing.
    point(b);
    write_file(b / "tmp/tray.pid", me);
    testsupport::LogRecorder log;
    markers.remove("tmp/tray.pid");
    markers.remove("tmp/gui.pid");
    EXPECT_EQ(read_file(b / "tmp/tray.pid"), me);
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace

// The file-system scope of the page's disk questions: pattern matching, and the walk that
// refuses a path before touching it and is not led out of the scope by planted links.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/fs_scope.h"

namespace {

namespace fs = std::filesystem;
using shell::fs_scope::Scope;

TEST(ShellFsScope, PatternsMatchWholeComponents) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"**", "/", true},
      {"**", "/etc/passwd", true},
      {"**", "/home/u/.ssh/id", true},  // dot names are no exception
      {"/srv/g/**", "/srv/g", true},
      {"/srv/g/**", "/srv/g/a/b", true},
      {"/srv/g/**", "/srv/gx/a", false},
      {"/srv/g/*.png", "/srv/g/a.png", true},
      {"/srv/g/*.png", "/srv/g/d/a.png", false},
      {"/srv/?/x", "/srv/g/x", true},
      {"/srv/?/x", "/srv/gg/x", false},
      {"/srv/**/x", "/srv/x", true},
      {"/srv/**/x", "/srv/a/b/x", true},
      {"/srv/**/x", "/srv/a/b/y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::fs_scope::glob_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  Scope s{{"/srv/**"}, {"/srv/private/**"}};
  EXPECT_TRUE(s.allows("/srv/a"));
  EXPECT_FALSE(s.allows("/srv/private/a"));
  EXPECT_FALSE(Scope{}.allows("/srv/a"));  // nothing granted, nothing allowed
}

class ShellFsWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vellmar-scope-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = fs::canonical(tmpl);
    fs::create_directories(root_ / "granted/sub");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside/secret") << "secret";
    std::ofstream(root_ / "granted/sub/file") << "12345";
    fs::create_directory_symlink(root_ / "outside", root_ / "granted/planted");  // absolute, out
    fs::create_symlink("../outside/secret", root_ / "granted/up");              // relative, out
    fs::create_directory_symlink("sub", root_ / "granted/inside");              // stays in
    fs::create_symlink("loop-b", root_ / "granted/loop-a");
    fs::create_symlink("loop-a", root_ / "granted/loop-b");
    scope_.allow = {(root_ / "granted/**").native()};
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string g(const std::string& rel) const { return (root_ / "granted").native() + rel; }

  fs::path root_;
  Scope scope_;
};

TEST_F(ShellFsWalk, RefusesWhatLeavesTheScope) {
  std::string nul = g("/sub/file");
  nul.insert(nul.size() - 4, 1, '\0');
  const std::string refused[] = {
      "",
      "granted/sub/file",                      // relative
      nul,                                     // NUL byte
      g("/../outside/secret"),                 // a way up
      (root_ / "outside/secret").native(),     // plainly outside
      g("/planted/secret"),                    // through a planted folder link
      g("/planted"),                           // the link itself, followed
      g("/up"),                                // a relative link that climbs out
  };
  for (const auto& p : refused) {
    auto r = shell::fs_scope::resolve(scope_, p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().rfind("forbidden path: ", 0), 0u) << r.error();
  }
}

TEST_F(ShellFsWalk, ResolvesInsideTheScope) {
  auto file = shell::fs_scope::resolve(scope_, g("//sub/./file"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->path, g("/sub/file"));
  EXPECT_FALSE(file->missing);

  auto through = shell::fs_scope::resolve(scope_, g("/inside/file"));  // a link that stays in
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ(through->path, g("/sub/file"));

  auto missing = shell::fs_scope::resolve(scope_, g("/sub/none/deeper"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->missing);

  // Not following the last link: the link is the object, and nothing outside is reached.
  auto link = shell::fs_scope::resolve(scope_, g("/planted"), false);
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->name, "planted");

  auto loop = shell::fs_scope::resolve(scope_, g("/loop-a"));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().find("Too many levels of symbolic links"), std::string::npos) << loop.error();
}

// The walk beneath a folder that others write to: no link at all, no way out, with the
// kernel's walk and with the folder-by-folder one.
TEST_F(ShellFsWalk, BeneathAFolderNoLinkIsFollowed) {
  struct Case {
    const char* path;
    int error;  // 0: reached
    const char* name;
    bool missing;
  } cases[] = {
      {"sub/file", 0, "file", false},
      {"sub//./file", 0, "file", false},
      {"sub/none", 0, "none", true},
      {"", 0, ".", false},
      {"inside/file", ELOOP, nullptr, false},   // a link inside the folder, to inside it
      {"planted/secret", ELOOP, nullptr, false},
      {"planted", ELOOP, nullptr, false},       // the link itself as the last name
      {"up", ELOOP, nullptr, false},
      {"loop-a/x", ELOOP, nullptr, false},
      {"sub/../sub/file", EXDEV, nullptr, false},
      {"/etc/passwd", EXDEV, nullptr, false},
      {"none/file", ENOENT, nullptr, false},
      {"sub/file/x", ENOTDIR, nullptr, false},
  };
  common::Fd granted(::open((root_ / "granted").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(granted);
  for (bool kernel : {true, false}) {
    shell::fs_scope::use_kernel_walk(kernel);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kernel ? "kernel: " : "components: ") + c.path);
      auto r = shell::fs_scope::beneath(granted.get(), c.path);
      if (c.error) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->name, c.name);
      EXPECT_EQ(r->missing, c.missing);
    }
    // Missing folders are made on the way; a link met is still refused.
    auto made = shell::fs_scope::beneath(granted.get(), kernel ? "new/a/b/doc" : "new2/a/b/doc", 0750);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(made->missing);
    EXPECT_TRUE(fs::is_directory(root_ / "granted" / (kernel ? "new/a/b" : "new2/a/b")));
    auto through = shell::fs_scope::beneath(granted.get(), "planted/made/doc", 0750);
    ASSERT_FALSE(through.ok());
    EXPECT_EQ(through.error(), ELOOP);
    EXPECT_FALSE(fs::exists(root_ / "outside/made"));
  }
  shell::fs_scope::use_kernel_walk(true);
}

}  // namespace

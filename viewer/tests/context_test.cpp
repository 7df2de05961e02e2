// The application context and the start-up pieces around it: the context thread's stack,
// the identity and package files the build makes, the placeholder page, and the log line.
#include "run/context.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "common/log.h"
#include "shell/assets.h"
#include "shell/file_log.h"

shell::AssetTable viewer_assets();

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ContextThread, RunsOnAnEightMebibyteStackAndReportsAFailure) {
  std::size_t stack = 0;
  auto outcome = run::run_on_thread("vellmar-context", run::kContextStack, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_EQ(outcome, run::ThreadOutcome::Done);
  EXPECT_EQ(run::kContextStack, 8388608u);
  EXPECT_GE(stack, run::kContextStack);
  EXPECT_LT(stack, run::kContextStack + (1u << 20));
  EXPECT_EQ(run::run_on_thread("vellmar-context", run::kContextStack, [] { throw std::runtime_error("x"); }),
            run::ThreadOutcome::Failed);
}

TEST(Context, IdentityPageIconAndPermissions) {
  auto c = run::inner(viewer_assets());
  EXPECT_EQ(c.config.name, "vellmar kavro");
  EXPECT_EQ(c.program, "vellmar-kavro-viewer");
  EXPECT_EQ(c.package.name, "vellmar-kavro-viewer");
  EXPECT_EQ(c.package.version, "4.1.24");
  EXPECT_EQ(c.version, (run::Version{4, 1, 24}));
  EXPECT_EQ(c.config.id, "app.vellmar.kavro.viewer");
  EXPECT_EQ(c.link_scheme, "vellmar-kavro");
  EXPECT_TRUE(c.config.windows.empty());  // every window is made at run time
  EXPECT_EQ(c.config.icon_size, 32);
  EXPECT_EQ(c.config.icon_rgba.size(), 4096u);
  auto page = shell::asset_bytes(c.config.assets, "/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page->find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page->find("<title>vellmar kavro</title>"), std::string::npos);
  EXPECT_NE(page->find("<body style=\"margin: 0; padding: 24px; background: #020b16; color: #f4f7fb; "
                       "font-family: system-ui, sans-serif\">vellmar kavro</body>"),
            std::string::npos);
  EXPECT_EQ(page->find("<script"), std::string::npos);
  ASSERT_TRUE(c.config.permit);
  EXPECT_TRUE(c.config.permit({"kavro-a/b", "window.close", "https://kavro.vellmar.app/kavro/a/b", false}));
  EXPECT_FALSE(c.config.permit({"main", "window.close", "vellmar-kavro-viewer://app/index.html", true}));
}

TEST(Context, Versions) {
  EXPECT_EQ(run::parse_version("4.1.24"), (run::Version{4, 1, 24}));
  for (const char* bad : {"", "4.1", "4.1.24.0", "4..1", "4.1.x", "-4.1.2", "4.1.2 "})
    EXPECT_FALSE(run::parse_version(bad)) << bad;
}

TEST(Package, DesktopEntryAndIcons) {
  const char* share = std::getenv("VIEWER_SHARE");
  ASSERT_TRUE(share);
  std::string entry = slurp(fs::path(share) / "applications" / "vellmar-kavro-viewer.desktop");
  for (const char* line : {"[Desktop Entry]\n", "Name=vellmar kavro\n", "Exec=vellmar-kavro-viewer %u\n",
                           "MimeType=x-scheme-handler/vellmar-kavro;\n", "Icon=vellmar-kavro-viewer\n",
                           "X-Vellmar-Version=4.1.24\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  for (auto [dir, px] : {std::pair{"32x32", 32}, {"128x128", 128}, {"128x128@2", 256}}) {
    std::string png = slurp(fs::path(share) / "icons" / "hicolor" / dir / "apps" / "vellmar-kavro-viewer.png");
    ASSERT_GT(png.size(), 33u) << dir;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    auto be = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
    };
    EXPECT_EQ(be(16), static_cast<std::uint32_t>(px));
    EXPECT_EQ(be(20), static_cast<std::uint32_t>(px));
  }
}

TEST(ViewerLog, LevelComesBeforeTarget) {
  char tmpl[] = "/tmp/vellmar-viewer-log-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  shell::FileLogSettings s{dir / "a" / "b", "vellmar-kavro-viewer"};
  s.level_first = true;
  auto log = shell::FileLog::open(s);
  ASSERT_TRUE(log);
  (*log)->write({common::log::Level::Warn, "vellmar_kavro_viewer::windows", "refusing to open a non-web link"});
  std::string text = slurp(dir / "a" / "b" / "vellmar-kavro-viewer.log");
  // "[YYYY-MM-DD][hh:mm:ss]" with digits in place of the letters, then level and target.
  std::string shape = "[dddd-dd-dd][dd:dd:dd]";
  ASSERT_GT(text.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i)
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i]) << text;
  EXPECT_EQ(text.substr(shape.size()), "[WARN][vellmar_kavro_viewer::windows] refusing to open a non-web link\n");
  fs::remove_all(dir);
}

std::vector<std::string> dated(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("vellmar-kavro-viewer_", 0) == 0) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ViewerLog, OpeningRotatesAFullFileAndKeepsThreeRotated) {
  char tmpl[] = "/tmp/vellmar-viewer-log-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  for (int day = 1; day <= 5; ++day)
    std::ofstream(dir / ("vellmar-kavro-viewer_2020-01-0" + std::to_string(day) + "_00-00-00.log")) << day;
  {
    auto log = shell::FileLog::open({dir, "vellmar-kavro-viewer"});  // not full: only the pruning
    ASSERT_TRUE(log);
  }
  EXPECT_EQ(dated(dir), (std::vector<std::string>{"vellmar-kavro-viewer_2020-01-03_00-00-00.log",
                                                  "vellmar-kavro-viewer_2020-01-04_00-00-00.log",
                                                  "vellmar-kavro-viewer_2020-01-05_00-00-00.log"}));
  std::ofstream(dir / "vellmar-kavro-viewer.log") << std::string(4194304, 'x');
  {
    auto log = shell::FileLog::open({dir, "vellmar-kavro-viewer"});
    ASSERT_TRUE(log);
    (*log)->write({common::log::Level::Info, "t", "first"});
  }
  auto names = dated(dir);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "vellmar-kavro-viewer_2020-01-04_00-00-00.log");
  EXPECT_EQ(fs::file_size(dir / names[2]), 4194304u);  // the full file, under today's stamp
  EXPECT_NE(slurp(dir / "vellmar-kavro-viewer.log").find("] first\n"), std::string::npos);
  EXPECT_LT(fs::file_size(dir / "vellmar-kavro-viewer.log"), 100u);
  fs::remove_all(dir);
}

// A rotated name that clashes carries a number; pruning keeps the newest three by stamp and
// then by that number.
TEST(ViewerLog, PruningKeepsAClashedNameOverItsOlderTwin) {
  char tmpl[] = "/tmp/vellmar-viewer-log-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  for (const char* stamp : {"2020-01-01_00-00-00", "2020-01-01_00-00-00-1", "2020-01-02_00-00-00", "2020-01-03_00-00-00"})
    std::ofstream(dir / ("vellmar-kavro-viewer_" + std::string(stamp) + ".log")) << stamp;
  ASSERT_TRUE(shell::FileLog::open({dir, "vellmar-kavro-viewer"}));
  EXPECT_EQ(dated(dir), (std::vector<std::string>{"vellmar-kavro-viewer_2020-01-01_00-00-00-1.log",
                                                  "vellmar-kavro-viewer_2020-01-02_00-00-00.log",
                                                  "vellmar-kavro-viewer_2020-01-03_00-00-00.log"}));
  fs::remove_all(dir);
}

// A line the file does not take goes to standard error with the reason, and the program runs
// on. Each case runs in a child: a file-size limit the write runs into, and a log folder
// removed under a running log, so that the rotation finds nowhere to begin a fresh file.
void write_past_a_size_limit(const fs::path& dir) {
  // The limit binds every file, standard error's too: it stays short of it.
  fs::create_directories(dir);
  std::ofstream(dir / "vellmar-kavro-viewer.log") << std::string(4000, '-');
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 4096;
  setrlimit(RLIMIT_FSIZE, &limit);
  auto log = shell::FileLog::open({dir, "vellmar-kavro-viewer"});
  if (!log) std::_Exit(2);
  (*log)->write({common::log::Level::Info, "t", std::string(100, 'x') + " the long one"});
  (*log)->write({common::log::Level::Info, "t", "still running"});
  std::_Exit(0);
}

void write_after_the_folder_went(const fs::path& dir) {
  shell::FileLogSettings s{dir, "vellmar-kavro-viewer"};
  s.max_bytes = 60;
  auto log = shell::FileLog::open(s);
  if (!log) std::_Exit(2);
  (*log)->write({common::log::Level::Info, "t", "first"});
  fs::remove_all(dir);
  (*log)->write({common::log::Level::Info, "t", "second, after the folder went"});
  std::_Exit(0);
}

TEST(ViewerLog, LinesThatCannotBeWrittenGoToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char tmpl[] = "/tmp/vellmar-viewer-log-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  EXPECT_EXIT(write_past_a_size_limit(dir / "full"), ::testing::ExitedWithCode(0),
              "could not write to .*full/vellmar-kavro-viewer.log: File too large; the line was: .*xxx the long one\n");
  EXPECT_EXIT(write_after_the_folder_went(dir / "gone"), ::testing::ExitedWithCode(0),
              "could not reopen .*gone/vellmar-kavro-viewer.log: No such file or directory; the line was: .*second, "
              "after the folder went\n");
  fs::remove_all(dir);
}

}  // namespace

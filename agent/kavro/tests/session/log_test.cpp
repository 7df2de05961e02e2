#include "session/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using common::log::Level;
using common::log::Record;
using session::log::FileLogger;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kavro-log-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
}  // namespace

TEST(LogFile, LineFormat) {
  struct Case { Level level; const char* line; };
  const Case cases[] = {
      {Level::Info, "1700000000123 INFO  vellmar_kavro::session::host kavro: hello"},
      {Level::Error, "1700000000123 ERROR vellmar_kavro::session::host kavro: hello"},
      {Level::Warn, "1700000000123 WARN  vellmar_kavro::session::host kavro: hello"},
      {Level::Trace, "1700000000123 TRACE vellmar_kavro::session::host kavro: hello"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session::log::format_line(1700000000123u, Record{c.level, "vellmar_kavro::session::host", "kavro: hello"}),
              c.line);
  // Text from outside cannot start a line of its own.
  EXPECT_EQ(session::log::format_line(0, Record{Level::Warn, "t", "kavro: a\nb\x1b"}), "0 WARN  t kavro: a\\nb\\x1b");
}

TEST(LogFile, CreatesTheDirectoryAndAppends) {
  TempDir d;
  fs::path dir = d.path / "logs" / "kavro";
  {
    FileLogger logger(d.path, dir);
    logger.write(Record{Level::Info, "vellmar_kavro", "one"});
    logger.write(Record{Level::Error, "vellmar_kavro", "two"});
  }
  FileLogger again(d.path, dir);
  again.write(Record{Level::Info, "vellmar_kavro", "three"});
  std::string text = slurp(dir / "kavro.log");
  EXPECT_NE(text.find(" INFO  vellmar_kavro one\n"), std::string::npos);
  EXPECT_NE(text.find(" ERROR vellmar_kavro two\n"), std::string::npos);
  EXPECT_NE(text.find(" INFO  vellmar_kavro three\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_GT(std::stoull(text.substr(0, text.find(' '))), 1600000000000ull);
}

TEST(LogFile, RotatesAfterTheCapIsReached) {
  TempDir d;
  fs::path dir = d.path;
  {
    std::ofstream(dir / "kavro.log.2") << "oldest";
    std::ofstream(dir / "kavro.log.1") << "older";
  }
  ASSERT_EQ(truncate((dir / "kavro.log").c_str(), 0), -1);  // not there yet
  { std::ofstream(dir / "kavro.log"); }
  ASSERT_EQ(truncate((dir / "kavro.log").c_str(), session::log::kSizeCap - 1), 0);
  FileLogger logger(dir, dir);
  logger.write(Record{Level::Info, "t", "fills the file past the cap"});
  const auto full = fs::file_size(dir / "kavro.log");
  EXPECT_GT(full, session::log::kSizeCap);  // one line may pass the cap
  EXPECT_EQ(slurp(dir / "kavro.log.1"), "older");
  logger.write(Record{Level::Info, "t", "first of the new file"});
  EXPECT_EQ(slurp(dir / "kavro.log.2"), "older");
  EXPECT_EQ(fs::file_size(dir / "kavro.log.1"), full);
  std::string fresh = slurp(dir / "kavro.log");
  EXPECT_NE(fresh.find("first of the new file\n"), std::string::npos);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

TEST(LogFile, RotatesWithoutOlderFilesAndSurvivesAnUnusableDirectory) {
  TempDir d;
  FileLogger small(d.path, d.path, 10);
  small.write(Record{Level::Info, "t", "0123456789"});
  small.write(Record{Level::Info, "t", "next"});
  EXPECT_TRUE(fs::exists(d.path / "kavro.log.1"));
  EXPECT_FALSE(fs::exists(d.path / "kavro.log.2"));
  EXPECT_NE(slurp(d.path / "kavro.log").find("next"), std::string::npos);

  std::ofstream(d.path / "blocked") << "a file, not a folder";
  FileLogger lost(d.path, d.path / "blocked" / "kavro");
  lost.write(Record{Level::Error, "t", "vanishes"});  // no effect, no exception
  SUCCEED();
}

TEST(LogFile, LevelAndDirectoryFromTheEnvironment) {
  struct Case { const char* value; Level level; };
  const Case cases[] = {
      {"debug", Level::Debug}, {"DEBUG", Level::Debug}, {"Trace", Level::Trace}, {" debug", Level::Info},
      {"warn", Level::Info},   {"", Level::Info},       {nullptr, Level::Info},  {"tr\xc3\xa1" "ce", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(session::log::level_from_env(c.value), c.level) << (c.value ? c.value : "unset");

  // The place the desktop application and the viewer use too.
  unsetenv("VELLMAR_DATA_ROOT");
  EXPECT_EQ(session::log::log_dir(), fs::path("/var/lib/vellmar/logs/kavro"));
  setenv("VELLMAR_DATA_ROOT", "", 1);
  EXPECT_EQ(session::log::log_dir(), fs::path("/var/lib/vellmar/logs/kavro"));
  setenv("VELLMAR_DATA_ROOT", "/srv/d", 1);
  EXPECT_EQ(session::log::log_dir(), fs::path("/srv/d/logs/kavro"));
  unsetenv("VELLMAR_DATA_ROOT");
}

TEST(LogFile, InitInstallsOnceAndFiltersByLevel) {
  TempDir d;
  setenv("VELLMAR_DATA_ROOT", d.path.c_str(), 1);
  ASSERT_TRUE(session::log::init(Level::Error).ok());
  EXPECT_FALSE(session::log::init(Level::Trace).ok());
  EXPECT_EQ(common::log::max_level(), Level::Error);
  common::log::debug("vellmar_kavro", "kavro: hidden");
  common::log::error("vellmar_kavro", "kavro: shown");
  std::string text = slurp(d.path / "logs" / "kavro" / "kavro.log");
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find(" ERROR vellmar_kavro kavro: shown\n"), std::string::npos);
  unsetenv("VELLMAR_DATA_ROOT");
}

namespace {
// Standard error of this process, redirected into a file while the object lives.
struct StderrCapture {
  fs::path file;
  int saved = -1;
  explicit StderrCapture(fs::path f) : file(std::move(f)) {
    std::fflush(stderr);
    saved = dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string restore() {
    if (saved >= 0) {
      dup2(saved, STDERR_FILENO);
      ::close(saved);
      saved = -1;
    }
    return slurp(file);
  }
};
}  // namespace

TEST(LogFile, SomethingPlantedAtTheLogPathSendsLinesToStandardError) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& elsewhere)> plant;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& log, const fs::path&) { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }},
      {"symbolic link", [](const fs::path& log, const fs::path& elsewhere) { fs::create_symlink(elsewhere, log); }},
      {"hard link", [](const fs::path& log, const fs::path& elsewhere) { fs::create_hard_link(elsewhere, log); }},
      {"directory", [](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::path dir = d.path / "logs";
    fs::create_directories(dir);
    const fs::path elsewhere = d.path / "elsewhere";
    std::ofstream(elsewhere) << "untouched";
    c.plant(dir / "kavro.log", elsewhere);
    StderrCapture err(d.path / "stderr");
    // A FIFO without a reader used to block the logging thread in open() for good.
    auto logger = std::make_shared<FileLogger>(d.path, dir);
    std::promise<void> wrote;
    auto done = wrote.get_future();
    std::thread([logger, wrote = std::move(wrote)]() mutable {
      logger->write(Record{Level::Warn, "vellmar_kavro", "kavro: goes on"});
      wrote.set_value();
    }).detach();  // left behind when it blocks, so the test can fail instead of hanging
    bool finished = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    std::string text = err.restore();
    ASSERT_TRUE(finished) << c.name << ": the write blocked";
    EXPECT_NE(text.find(" WARN  vellmar_kavro kavro: goes on\n"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(slurp(elsewhere), "untouched") << c.name;
  }
}

TEST(LogFile, TheRootIsNeverMadeOnlyTheFoldersBelowIt) {
  TempDir d;
  const fs::path root = d.path / "gone" / "vellmar";
  auto logger = std::make_shared<FileLogger>(root, root / "logs" / "kavro");
  {
    StderrCapture err(d.path / "stderr");
    logger->write(Record{Level::Info, "vellmar_kavro", "kavro: before the root"});
    EXPECT_NE(err.restore().find(" INFO  vellmar_kavro kavro: before the root\n"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(d.path / "gone"));
  // Once the service has made the root, the next line makes "logs/kavro" under it.
  fs::create_directories(root);
  logger->write(Record{Level::Info, "vellmar_kavro", "kavro: after the root"});
  EXPECT_NE(slurp(root / "logs" / "kavro" / "kavro.log").find("kavro: after the root\n"), std::string::npos);
}

TEST(LogFile, RootProblemsInOneLine) {
  TempDir d;
  std::ofstream(d.path / "file") << "not a folder";
  struct Case {
    fs::path root;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {d.path, std::nullopt},
      {d.path / "gone", "the data root " + (d.path / "gone").string() + " does not exist"},
      {d.path / "file" / "below", "the data root " + (d.path / "file" / "below").string() + " does not exist"},
      {d.path / "file", "the data root " + (d.path / "file").string() + " is not a folder"},
      {d.path / "a\nb", "the data root " + d.path.string() + "/a\\nb does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(session::log::root_problem(c.root), c.problem) << c.root;
}

#include "session/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <map>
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

namespace {
// Every name under `dir` with what it is: a link's target, a file's content, a folder.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) out[rel] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[rel] = "file " + slurp(e.path());
    else if (e.is_directory()) out[rel] = "folder";
    else out[rel] = "other";
  }
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}
}  // namespace

TEST(LogFile, NothingOutsideTheRootIsMadeWrittenRemovedOrRenamed) {
  // Four lines with a cap that the first two pass, so the third rotates. `outside` is where
  // a link planted under the root would lead: it holds log files of its own and must come
  // out as it went in. Where the file cannot be used, why is said once on standard error
  // and the lines from `to_stderr` on follow it there.
  using Step = std::function<void(const fs::path& root, const fs::path& outside)>;
  struct Case {
    const char* name;
    Step plant;        // before the first line
    Step after_first;  // between the first and the second line
    std::string why;   // "{root}" stands for the root; empty: no line goes to standard error
    int to_stderr;
    Step check = nullptr;  // what the root holds afterwards
  };
  const Step none = [](const fs::path&, const fs::path&) {};
  const auto logs = [](const fs::path& root) { fs::create_directories(root / "logs" / "kavro"); };
  const std::string in_folder = "{root}/logs/kavro/kavro.log";
  const Case cases[] = {
      {"logs a link", [](const fs::path& root, const fs::path& outside) { fs::create_directory_symlink(outside, root / "logs"); },
       none, "the log folder {root}/logs is a link", 0},
      {"logs a file", [](const fs::path& root, const fs::path&) { std::ofstream(root / "logs") << "x"; }, none,
       "the log folder {root}/logs is not a folder", 0},
      {"logs/kavro a link",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directory(root / "logs");
         fs::create_directory_symlink(outside, root / "logs" / "kavro");
       },
       none, "the log folder {root}/logs/kavro is a link", 0},
      {"kavro.log a link",
       [&](const fs::path& root, const fs::path& outside) {
         logs(root);
         fs::create_symlink(outside / "kavro.log", root / "logs" / "kavro" / "kavro.log");
       },
       none, "the log file " + in_folder + " is a link", 0},
      {"kavro.log a hard link",
       [&](const fs::path& root, const fs::path& outside) {
         logs(root);
         fs::create_hard_link(outside / "kavro.log", root / "logs" / "kavro" / "kavro.log");
       },
       none, "the log file " + in_folder + " has 2 links", 0},
      // Without a reader, opening a FIFO for writing used to block every logging thread.
      {"kavro.log a FIFO",
       [&](const fs::path& root, const fs::path&) {
         logs(root);
         ASSERT_EQ(mkfifo((root / "logs" / "kavro" / "kavro.log").c_str(), 0600), 0);
       },
       none, "the log file " + in_folder + " is not a regular file", 0},
      {"kavro.log a folder",
       [&](const fs::path& root, const fs::path&) { fs::create_directories(root / "logs" / "kavro" / "kavro.log"); }, none,
       "the log file " + in_folder + " is not a regular file", 0},
      {"kavro.log.1 and .2 links during rotation",
       [&](const fs::path& root, const fs::path& outside) {
         logs(root);
         fs::create_symlink(outside / "kavro.log.1", root / "logs" / "kavro" / "kavro.log.1");
         fs::create_symlink(outside / "kavro.log.2", root / "logs" / "kavro" / "kavro.log.2");
       },
       none, "", 4,
       [](const fs::path& root, const fs::path& outside) {
         // The links themselves were removed and renamed.
         const fs::path dir = root / "logs" / "kavro";
         EXPECT_EQ(fs::read_symlink(dir / "kavro.log.2"), outside / "kavro.log.1");
         EXPECT_NE(slurp(dir / "kavro.log.1").find("kavro: line 1\n"), std::string::npos);
         EXPECT_NE(slurp(dir / "kavro.log").find("kavro: line 3\n"), std::string::npos);
       }},
      // A full file that cannot be moved aside is not tried again on every line, nor grown:
      // the lines go to standard error.
      {"kavro.log.1 and .2 non-empty folders",
       [&](const fs::path& root, const fs::path&) {
         for (const char* name : {"kavro.log.1", "kavro.log.2"})
           fs::create_directories(root / "logs" / "kavro" / name / "kept");
       },
       none, "the log file " + in_folder + " is full and cannot be moved to kavro.log.1: Is a directory", 2,
       [](const fs::path& root, const fs::path&) {
         const fs::path dir = root / "logs" / "kavro";
         const std::string kept = slurp(dir / "kavro.log");
         EXPECT_NE(kept.find("kavro: line 1\n"), std::string::npos);
         EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2) << kept;
         for (const char* name : {"kavro.log.1", "kavro.log.2"}) EXPECT_TRUE(fs::is_directory(dir / name / "kept"));
       }},
      // The open file stays in use; the rotation happens where it lies, and the open after
      // it walks from the root again.
      {"the folders swapped for a link after the file was opened", none,
       [](const fs::path& root, const fs::path& outside) {
         fs::rename(root / "logs", root / "moved");
         fs::create_directory_symlink(outside, root / "logs");
       },
       "the log folder {root}/logs is a link", 2,
       [](const fs::path& root, const fs::path&) {
         EXPECT_NE(slurp(root / "moved" / "kavro" / "kavro.log.1").find("kavro: line 1\n"), std::string::npos);
         EXPECT_FALSE(fs::exists(root / "moved" / "kavro" / "kavro.log"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path root = d.path / "root", outside = d.path / "outside";
    fs::create_directories(root);
    fs::create_directories(outside / "kavro");
    for (const auto& dir : {outside, outside / "kavro"})
      for (const char* name : {"kavro.log", "kavro.log.1", "kavro.log.2"}) std::ofstream(dir / name) << "outside " << name;
    const auto before = snapshot(outside);
    c.plant(root, outside);

    auto logger = std::make_shared<FileLogger>(root, root / "logs" / "kavro", 64);
    StderrCapture err(d.path / "stderr");
    std::promise<void> wrote;
    auto done = wrote.get_future();
    std::thread([&, logger, wrote = std::move(wrote)]() mutable {
      for (int i = 0; i < 4; ++i) {
        if (i == 1) c.after_first(root, outside);
        logger->write(Record{Level::Warn, "vellmar_kavro", "kavro: line " + std::to_string(i)});
      }
      wrote.set_value();
    }).detach();  // left behind when it blocks, so the test can fail instead of hanging
    const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const std::string text = err.restore();
    ASSERT_TRUE(finished) << "the write blocked";

    EXPECT_EQ(snapshot(outside), before);
    std::string expected;
    if (!c.why.empty())
      expected = "vellmar-kavro: " + replaced(c.why, "{root}", root.string()) + "; log lines go to standard error\n";
    std::istringstream lines(text);
    std::string first;
    std::getline(lines, first);
    if (expected.empty()) EXPECT_EQ(text, "");
    else EXPECT_EQ(first + "\n", expected);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(text.find(" WARN  vellmar_kavro kavro: line " + std::to_string(i) + "\n") != std::string::npos,
                i >= c.to_stderr)
          << i << ": " << text;
    EXPECT_EQ(text.find("log lines go to standard error", text.find('\n')), std::string::npos) << "said twice: " << text;
    if (c.check) c.check(root, outside);
  }
}

TEST(LogFile, AFullFileThatCannotBeMovedAsideWaitsForTheWayToClear) {
  TempDir d;
  for (const char* name : {"kavro.log.1", "kavro.log.2"}) fs::create_directories(d.path / name / "kept");
  const auto write = [](FileLogger& to, int i) {
    to.write(Record{Level::Info, "vellmar_kavro", "kavro: line " + std::to_string(i)});
  };
  StderrCapture err(d.path / "stderr");
  FileLogger logger(d.path, d.path, 64);
  for (int i = 0; i < 20; ++i) write(logger, i);
  const std::string full = slurp(d.path / "kavro.log");
  // The next run finds the file full and does not add to it either.
  FileLogger next_run(d.path, d.path, 64);
  write(next_run, 20);
  EXPECT_EQ(slurp(d.path / "kavro.log"), full);

  fs::remove_all(d.path / "kavro.log.1");
  write(logger, 21);
  write(logger, 22);
  const std::string text = err.restore();

  EXPECT_EQ(slurp(d.path / "kavro.log.1"), full);
  EXPECT_TRUE(fs::is_directory(d.path / "kavro.log.2" / "kept"));  // in the way of nothing now
  const std::string fresh = slurp(d.path / "kavro.log");
  EXPECT_NE(fresh.find("kavro: line 21\n"), std::string::npos);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 2) << fresh;
  const std::string why = "vellmar-kavro: the log file " + (d.path / "kavro.log").string() +
                          " is full and cannot be moved to kavro.log.1: Is a directory; log lines go to standard error\n";
  EXPECT_EQ(text.substr(0, why.size()), why);
  for (int i = 2; i <= 20; ++i) EXPECT_NE(text.find("kavro: line " + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_EQ(text.find("kavro: line 21"), std::string::npos);
  // Said once by each logger that found the way blocked, no more.
  int said = 0;
  for (auto at = text.find(why); at != std::string::npos; at = text.find(why, at + 1)) ++said;
  EXPECT_EQ(said, 2) << text;
}

TEST(LogFile, TheRootItselfMayBeALink) {
  // The root is the setting, reached by its path: only what lies below it must not be a link.
  TempDir d;
  fs::create_directory(d.path / "real");
  fs::create_directory_symlink(d.path / "real", d.path / "root");
  FileLogger logger(d.path / "root", d.path / "root" / "logs" / "kavro");
  StderrCapture err(d.path / "stderr");
  logger.write(Record{Level::Info, "vellmar_kavro", "kavro: through the root's link"});
  EXPECT_EQ(err.restore(), "");
  EXPECT_NE(slurp(d.path / "real" / "logs" / "kavro" / "kavro.log").find("kavro: through the root's link\n"),
            std::string::npos);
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

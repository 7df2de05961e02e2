#include "session/crash.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/log.h"
#include "session/log_file.h"

TEST(Crash, EveryPanicIsLoggedAndTheFirstSaysNoMinidump) {
  common::log::ScopedCapture logs(common::log::Level::Error);
  session::crash::run_guarded([] { throw std::runtime_error("first"); });
  std::thread t([] {
    pthread_setname_np(pthread_self(), "kavro-test");
    session::crash::run_guarded([] { throw 42; });
  });
  t.join();
  auto lines = logs.sink().lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].target, "vellmar_kavro::crash");
  EXPECT_NE(lines[0].message.find("vellmar-kavro: panic: "), std::string::npos);
  EXPECT_NE(lines[0].message.find("std::runtime_error: first"), std::string::npos);
  EXPECT_EQ(lines[1].message, "vellmar-kavro: no minidump was written");
  EXPECT_EQ(lines[2].message, "vellmar-kavro: panic: thread 'kavro-test': uncaught int");
  EXPECT_TRUE(session::crash::run_guarded([] {}));
}

TEST(CrashDeathTest, AnExceptionEscapingAThreadEndsTheSessionWithExiting) {
  // The child is forked from this process, so it writes into the directory made here.
  GTEST_FLAG_SET(death_test_style, "fast");
  char tmpl[] = "/tmp/kavro-crash-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string out = dir + "/stdout";
  auto body = [&] {
    setenv("VELLMAR_DATA_ROOT", dir.c_str(), 1);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    (void)session::log::init(common::log::Level::Info);
    session::crash::install();
    session::crash::set_session("sess-9");
    std::thread([] {
      pthread_setname_np(pthread_self(), "kavro-capture");
      throw std::logic_error("broken\ninvariant");
    }).join();
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(20), "uncaught std::logic_error: broken");
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  EXPECT_EQ(slurp(out), "{\"type\":\"exiting\",\"sid\":\"sess-9\",\"code\":20,\"reason\":\"error\"}\n");
  std::string log = slurp(dir + "/logs/kavro/kavro.log");
  EXPECT_NE(log.find(" ERROR vellmar_kavro::crash vellmar-kavro: panic: thread 'kavro-capture': uncaught "
                     "std::logic_error: broken\\ninvariant\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("vellmar-kavro: no minidump was written\n"), std::string::npos);
  EXPECT_NE(log.find("kavro: exiting 20 (Error)\n"), std::string::npos);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The test main's filter check (gtest_main.cpp): every positive name or pattern of a
// --gtest_filter must match a test of the binary, or the run fails naming it before any test
// runs; patterns after '-' only take tests away. A filter that selects no test fails naming
// itself. This binary runs itself with each filter.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// What a filter in the table picks.
TEST(GtestMainTarget, Passes) {}
TEST(GtestMainTarget, AlsoPasses) {}

struct Ran {
  int code = -1;
  std::string output;
};

Ran self(const std::string& filter) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string command = "'" + std::string(exe, std::size_t(n)) + "' '--gtest_filter=" + filter + "' 2>&1";
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, got);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(GtestMain, EveryNameOfAFilterMustMatchATest) {
  struct Case {
    std::string filter;
    std::string unmatched;  // empty: the run passes, both targets or the one named run
    bool none = false;      // it selects no test
  } cases[] = {
      {"GtestMainTarget.Passes", ""},
      {"GtestMainTarget.*", ""},
      {"GtestMainTarget.?lsoPasses:GtestMainTarget.Pass*", ""},
      {"GtestMainTarget.*-GtestMainTarget.AlsoPasses:Gone.*", ""},
      {"GtestMainTarget.Passes:GtestMainTarget.Gone", "GtestMainTarget.Gone"},
      {"GtestMainTarget.Passes:Gone.*", "Gone.*"},
      {"GtestMainTarget.Passes:GtestMainTarget.Pass", "GtestMainTarget.Pass"},
      {"Gone.Name-GtestMainTarget.Passes", "Gone.Name"},
      {"-*", "", true},
      {"", "", true},
      {":", "", true},
      {"GtestMain*-GtestMain*", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const Ran r = self(c.filter);
    if (c.none) {
      EXPECT_EQ(r.code, 1) << r.output;
      EXPECT_NE(r.output.find("the filter " + c.filter + " selects no test here"), std::string::npos) << r.output;
    } else if (c.unmatched.empty()) {
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_NE(r.output.find("[  PASSED  ]"), std::string::npos) << r.output;
    } else {
      EXPECT_EQ(r.code, 1) << r.output;
      EXPECT_NE(r.output.find("no test here matches " + c.unmatched + " (of the filter"), std::string::npos) << r.output;
      // Failed before any test ran.
      EXPECT_EQ(r.output.find("[ RUN      ]"), std::string::npos) << r.output;
    }
  }
}

}  // namespace

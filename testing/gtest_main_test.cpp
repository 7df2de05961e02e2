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
// Disabled by its suite's name behind an instantiation's prefix; runs only when asked.
class DISABLED_Q : public ::testing::TestWithParam<int> {};
TEST_P(DISABLED_Q, RunsOnlyWhenAsked) {}
INSTANTIATE_TEST_SUITE_P(Inst, DISABLED_Q, ::testing::Values(1, 2, 3));

struct Ran {
  int code = -1;
  std::string output;
};

// This binary run with `filter`, after the environment words `env` ("NAME=value ...") and
// followed by the arguments `more`.
Ran self(const std::string& filter, const std::string& more = "", const std::string& env = "") {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE " + env + " '" +
                              std::string(exe, std::size_t(n)) + "' '--gtest_filter=" + filter + "' " + more + " 2>&1";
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
      // Negative names alone take only themselves away.
      {"-GtestMain.*:GtestMainTarget.AlsoPasses", ""},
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

// A run repeated no times runs nothing and fails as a filter that selects nothing does; a
// shard that the picked tests do not reach (more shards than tests) passes as googletest's
// own main passes it, while a filter that selects nothing fails in every shard.
TEST(GtestMain, ARunOfNothingFailsAndAnEmptyShardPasses) {
  struct Case {
    const char* what;
    std::string filter, more, env;
    int code;
    std::string said;
  } cases[] = {
      {"repeated no times", "GtestMainTarget.*", "--gtest_repeat=0", "", 1, "--gtest_repeat=0 runs no test here"},
      {"repeated twice", "GtestMainTarget.*", "--gtest_repeat=2", "", 0, "[  PASSED  ] 2 tests"},
      {"the last of five shards of two tests", "GtestMainTarget.*", "", "GTEST_TOTAL_SHARDS=5 GTEST_SHARD_INDEX=4", 0, ""},
      {"the first of five shards of two tests", "GtestMainTarget.*", "", "GTEST_TOTAL_SHARDS=5 GTEST_SHARD_INDEX=0", 0,
       "[  PASSED  ] 1 test"},
      {"a shard of a filter that selects nothing", "GtestMain*-GtestMain*", "", "GTEST_TOTAL_SHARDS=5 GTEST_SHARD_INDEX=4", 1,
       "the filter GtestMain*-GtestMain* selects no test here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran r = self(c.filter, c.more, c.env);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    if (c.code == 0) {
      EXPECT_EQ(r.output.find("selects no test"), std::string::npos) << r.output;
    }
  }
}

// A filter that selects nothing here selects nothing in any shard: it fails in each of them,
// not only in the one that would have run its first test. What googletest picks nothing with:
// an empty filter, one of ':' alone or before its '-', and the disabled tests of an
// instantiated suite; asked to run disabled tests, those pass shard by shard.
TEST(GtestMain, AFilterThatSelectsNothingFailsInEveryShard) {
  struct Case {
    std::string filter, more;
    int code;
  } cases[] = {
      {"", "", 1},
      {":", "", 1},
      {":-GtestMainTarget.Passes", "", 1},
      {"Inst/DISABLED_Q.*", "", 1},
      {"Inst/DISABLED_Q.*", "--gtest_also_run_disabled_tests", 0},
  };
  for (const auto& c : cases) {
    for (int shard = 0; shard < 3; ++shard) {
      SCOPED_TRACE("filter \"" + c.filter + "\" " + c.more + ", shard " + std::to_string(shard) + " of 3");
      const Ran r = self(c.filter, c.more, "GTEST_TOTAL_SHARDS=3 GTEST_SHARD_INDEX=" + std::to_string(shard));
      EXPECT_EQ(r.code, c.code) << r.output;
      EXPECT_EQ(r.output.find("the filter " + c.filter + " selects no test here") != std::string::npos, c.code == 1)
          << r.output;
    }
  }
}

}  // namespace

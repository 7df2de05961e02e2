// The main of every test binary (vellmar_test in cmake/Vellmar.cmake): googletest's own, but a
// run whose every test was skipped (none passed, none failed) ends with VELLMAR_TEST_SKIPPED,
// which ctest reports as a skip (the entry's SKIP_RETURN_CODE), not as a pass. A run where
// some test passed and another skipped still passes, and one where any failed fails: tests
// that may skip where the machine lacks what they need run in an entry of their own, which
// names them. Every name of a filter must match a test of the binary, or the run fails before
// any test runs, naming it: a test renamed or removed would otherwise leave its entry passing
// on the others, or skipping where the rest skips. A run that selects no test at all (an empty
// filter, one whose negative side takes away every test its positive side picks, as "-*" does;
// a filter of negative names alone picks the rest) fails too, naming its filter, as does one
// repeated no times: it would pass having shown nothing. A shard that the filter's tests do not
// reach (more shards than tests) passes, as googletest's own main passes it: the other shards
// run them, and splitting a healthy binary never fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// googletest's own pattern language: '*' any run of characters, '?' any one.
bool matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The names in a ':'-separated list of patterns.
std::vector<std::string> patterns(const std::string& list) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t end = std::min(list.find(':', at), list.size());
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The positive patterns of a filter ("POSITIVE[-NEGATIVE]", each side ':'-separated) that match
// no test of this binary. Negative patterns only take tests away: they need not match.
std::vector<std::string> unmatched(const std::string& filter) {
  const std::string positive = filter.substr(0, filter.find('-'));
  std::vector<std::string> names;
  const auto& unit = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const auto& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t)
      names.push_back(std::string(suite.name()) + "." + suite.GetTestInfo(t)->name());
  }
  std::vector<std::string> out;
  for (const auto& pattern : patterns(positive)) {
    bool found = false;
    for (const auto& name : names) found = found || matches(pattern, name);
    if (!found) out.push_back(pattern);
  }
  return out;
}

// Whether the filter picks a test that sharding gave to another shard: a shard with none of
// the picked tests is no run that selects nothing.
bool picked_elsewhere(const std::string& filter) {
  // As googletest reads a filter: only a '-' with nothing before it picks every test; an empty
  // filter, or one of ':' alone, picks none.
  const std::size_t dash = filter.find('-');
  auto positive = patterns(filter.substr(0, dash));
  if (dash == 0) positive.push_back("*");
  const auto negative = dash == std::string::npos ? std::vector<std::string>{} : patterns(filter.substr(dash + 1));
  const auto& unit = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const auto& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const auto& info = *suite.GetTestInfo(t);
      if (!info.is_in_another_shard()) continue;
      const std::string name = std::string(suite.name()) + "." + info.name();
      // googletest's own mark, which an instantiated suite carries after its prefix
      // ("Inst/DISABLED_Suite").
      auto marked = [](const char* part) { return matches("DISABLED_*", part) || matches("*/DISABLED_*", part); };
      const bool disabled = marked(suite.name()) || marked(info.name());
      if (disabled && !::testing::GTEST_FLAG(also_run_disabled_tests)) continue;
      auto any = [&](const std::vector<std::string>& list) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return matches(p, name); });
      };
      if (any(positive) && !any(negative)) return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string filter = ::testing::GTEST_FLAG(filter);
  if (const auto stale = unmatched(filter); !stale.empty()) {
    for (const auto& pattern : stale) std::fprintf(stderr, "no test here matches %s (of the filter %s)\n", pattern.c_str(), filter.c_str());
    return 1;
  }
  if (::testing::GTEST_FLAG(repeat) == 0 && !::testing::GTEST_FLAG(list_tests)) {
    std::fprintf(stderr, "--gtest_repeat=0 runs no test here\n");
    return 1;
  }
  const int failed = RUN_ALL_TESTS();
  const auto& run = *::testing::UnitTest::GetInstance();
  if (run.test_to_run_count() == 0 && !::testing::GTEST_FLAG(list_tests)) {
    if (picked_elsewhere(filter)) return failed;
    std::fprintf(stderr, "the filter %s selects no test here\n", filter.c_str());
    return 1;
  }
  if (failed == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) return VELLMAR_TEST_SKIPPED;
  return failed;
}

// The main of every test binary (vellmar_test in cmake/Vellmar.cmake): googletest's own, but a
// run whose every test was skipped (none passed, none failed) ends with VELLMAR_TEST_SKIPPED,
// which ctest reports as a skip (the entry's SKIP_RETURN_CODE), not as a pass. A run where
// some test passed and another skipped still passes, and one where any failed fails: tests
// that may skip where the machine lacks what they need run in an entry of their own, which
// names them. Every name of a filter must match a test of the binary, or the run fails before
// any test runs, naming it: a test renamed or removed would otherwise leave its entry passing
// on the others, or skipping where the rest skips. A run that selects no test at all (a filter
// of negative names alone, an empty one, one whose negative side takes away all its positive
// side picks) fails too, naming its filter: it would pass having shown nothing.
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
  std::size_t at = 0;
  while (at <= positive.size()) {
    const std::size_t end = std::min(positive.find(':', at), positive.size());
    const std::string pattern = positive.substr(at, end - at);
    at = end + 1;
    if (pattern.empty()) continue;
    bool found = false;
    for (const auto& name : names) found = found || matches(pattern, name);
    if (!found) out.push_back(pattern);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string filter = ::testing::GTEST_FLAG(filter);
  if (const auto stale = unmatched(filter); !stale.empty()) {
    for (const auto& pattern : stale) std::fprintf(stderr, "no test here matches %s (of the filter %s)\n", pattern.c_str(), filter.c_str());
    return 1;
  }
  const int failed = RUN_ALL_TESTS();
  const auto& run = *::testing::UnitTest::GetInstance();
  if (run.test_to_run_count() == 0 && !::testing::GTEST_FLAG(list_tests)) {
    std::fprintf(stderr, "the filter %s selects no test here\n", filter.c_str());
    return 1;
  }
  if (failed == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) return VELLMAR_TEST_SKIPPED;
  return failed;
}

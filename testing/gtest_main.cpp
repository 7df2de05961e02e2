// The main of every test binary (vellmar_test in cmake/Vellmar.cmake): googletest's own, but a
// run whose every test was skipped (none passed, none failed) ends with VELLMAR_TEST_SKIPPED,
// which ctest reports as a skip (the entry's SKIP_RETURN_CODE), not as a pass. A run where
// some test passed and another skipped still passes, and one where any failed fails: tests
// that may skip where the machine lacks what they need run in an entry of their own, which
// names them; a name that no longer matches a test fails, rather than passing on nothing run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  const auto& run = *::testing::UnitTest::GetInstance();
  const std::string filter = ::testing::GTEST_FLAG(filter);
  if (run.test_to_run_count() == 0 && filter != "*" && !filter.starts_with("-")) {
    std::fprintf(stderr, "no test here matches the filter %s\n", filter.c_str());
    return 1;
  }
  if (failed == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) return VELLMAR_TEST_SKIPPED;
  return failed;
}

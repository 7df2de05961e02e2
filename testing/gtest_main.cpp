// The main of every test binary (vellmar_test in cmake/Vellmar.cmake): googletest's own, but a
// run whose every test was skipped (none passed, none failed) ends with VELLMAR_TEST_SKIPPED,
// which ctest reports as a skip (the entry's SKIP_RETURN_CODE), not as a pass. A run where
// some test passed and another skipped still passes, and one where any failed fails: tests
// that may skip where the machine lacks what they need run in an entry of their own.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  const auto& run = *::testing::UnitTest::GetInstance();
  if (failed == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) return VELLMAR_TEST_SKIPPED;
  return failed;
}

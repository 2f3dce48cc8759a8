/*
 * Checks that a missing component is a fatal test failure while the requirement variable is "1",
 * and that "0" counts as not required.
 */
#include "testing/current_test.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace velkor::testing {
namespace {

// A separate function, because the statement given to EXPECT_FATAL_FAILURE cannot use local
// variables of the test.
void end_for_a_missing_browser() {
  VELKOR_TEST_COMPONENT_MISSING("Chromium is not installed");
}

TEST(TestComponents, AMissingComponentFailsTheTestWhereEveryComponentIsRequired) {
  {
    const ScopedEnv required(kRequireTestComponentsEnv, "1");
    EXPECT_FATAL_FAILURE(end_for_a_missing_browser(),
                         "Chromium is not installed (VELKOR_REQUIRE_TEST_COMPONENTS is set)");
  }
  const ScopedEnv off(kRequireTestComponentsEnv, "0");
  EXPECT_FALSE(test_components_required());
}

}  // namespace
}  // namespace velkor::testing

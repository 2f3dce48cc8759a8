// What fixtures may ask about the GoogleTest test that is running.
#pragma once

#include <gtest/gtest.h>

namespace velkor::testing {

// True once the running test has a failure (fatal or not); false outside a test.
bool current_test_failed();

// The environment variable under which a test that misses a component it needs (a browser, a
// GStreamer plug-in, a built interface) fails instead of being skipped: set by scripts/test.sh, so
// that CI never passes on tests that did not run.
inline constexpr const char* kRequireTestComponentsEnv = "VELKOR_REQUIRE_TEST_COMPONENTS";

// True when kRequireTestComponentsEnv is set to anything but "" or "0".
bool test_components_required();

}  // namespace velkor::testing

// Ends the running test for want of a component it needs: skipped, with `reason` (streamed, as in
// GTEST_SKIP() << reason), or failed where every component is required.
#define VELKOR_TEST_COMPONENT_MISSING(reason)                                                       \
  do {                                                                                              \
    if (::velkor::testing::test_components_required()) {                                            \
      GTEST_FAIL() << reason << " (" << ::velkor::testing::kRequireTestComponentsEnv << " is set)"; \
    } else {                                                                                        \
      GTEST_SKIP() << reason;                                                                       \
    }                                                                                               \
  } while (false)

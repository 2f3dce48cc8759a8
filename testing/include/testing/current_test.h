// What fixtures may ask about the GoogleTest test that is running.
#pragma once

namespace velkor::testing {

// True once the running test has a failure (fatal or not); false outside a test.
bool current_test_failed();

}  // namespace velkor::testing

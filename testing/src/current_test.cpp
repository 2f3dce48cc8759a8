#include "testing/current_test.h"

#include <gtest/gtest.h>

namespace velkor::testing {

bool current_test_failed() {
  return ::testing::Test::HasFailure();
}

}  // namespace velkor::testing

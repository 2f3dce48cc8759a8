/*
 * Tells fixtures whether the running test has failed so far and whether the environment makes test
 * components mandatory.
 */
#include "testing/current_test.h"

#include <cstdlib>
#include <string_view>

namespace velkor::testing {

bool current_test_failed() {
  return ::testing::Test::HasFailure();
}

bool test_components_required() {
  const char* value = std::getenv(kRequireTestComponentsEnv);
  // Unset, empty and "0" mean no; anything else means yes, even "false".
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

}  // namespace velkor::testing

/*
 * Sets or unsets an environment variable for an object's lifetime, then restores the earlier value
 * or absence.
 */
#include "testing/scoped_env.h"

#include <cstdlib>
#include <utility>

namespace velkor::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before apply, which may invalidate the pointer.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  apply(value);
}

ScopedEnv::~ScopedEnv() {
  apply(previous_);
}

void ScopedEnv::apply(const std::optional<std::string>& value) const {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace velkor::testing

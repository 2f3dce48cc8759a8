// Sets (or unsets) an environment variable for the life of the object and restores the previous
// value. Tests only: the environment is process-wide and not thread-safe.
#pragma once

#include <optional>
#include <string>

namespace velkor::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) const;

  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace velkor::testing

#pragma once

// A per-test HOME and XDG tree under a fresh temporary directory:
//   <root>/home, <root>/data, <root>/state, <root>/config, <root>/cache, <root>/runtime (mode 0700).
// While it lives, HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
// XDG_RUNTIME_DIR point into it; the destructor restores the previous values (or unsets what was unset)
// and removes the tree. Changing the environment is not thread-safe: create and destroy it while no
// other thread of the test reads the environment.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/scratch_dir.h"

namespace velkor::testing {

class ScratchHome {
 public:
  static std::expected<std::unique_ptr<ScratchHome>, std::string> create();

  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;
  ~ScratchHome();

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path state_home() const { return root_ / "state"; }
  std::filesystem::path config_home() const { return root_ / "config"; }
  std::filesystem::path cache_home() const { return root_ / "cache"; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }

 private:
  explicit ScratchHome(ScratchDir root) : root_(std::move(root)) {}

  ScratchDir root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace velkor::testing

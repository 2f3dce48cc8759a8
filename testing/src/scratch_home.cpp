/*
 * Gives a test its own home and XDG directories and points the process environment at them until
 * the object is destroyed. The variables belong to the whole process, so code on other threads
 * sees them too.
 */
#include "testing/scratch_home.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace velkor::testing {

std::expected<std::unique_ptr<ScratchHome>, std::string> ScratchHome::create() {
  auto root = ScratchDir::create("home");
  if (!root) return std::unexpected(root.error());
  std::unique_ptr<ScratchHome> scratch(new ScratchHome(std::move(*root)));
  std::error_code error;

  const std::pair<const char*, std::filesystem::path> variables[] = {
      {"HOME", scratch->home()},
      {"XDG_DATA_HOME", scratch->data_home()},
      {"XDG_STATE_HOME", scratch->state_home()},
      {"XDG_CONFIG_HOME", scratch->config_home()},
      {"XDG_CACHE_HOME", scratch->cache_home()},
      {"XDG_RUNTIME_DIR", scratch->runtime_dir()},
  };
  for (const auto& [name, dir] : variables) {
    // This creates one level only, so a directory's parent must exist by its turn.
    std::filesystem::create_directory(dir, error);
    if (error) return std::unexpected("cannot create " + dir.string() + ": " + error.message());
  }
  // The XDG base directory rules require the runtime directory to be private to its owner.
  if (::chmod(scratch->runtime_dir().c_str(), 0700) != 0) {
    return std::unexpected("cannot restrict " + scratch->runtime_dir().string() + ": " +
                           std::strerror(errno));
  }
  // The environment changes only once all directories are ready, so an earlier failure leaves it
  // untouched.
  for (const auto& [name, dir] : variables) {
    const char* previous = std::getenv(name);
    scratch->saved_env_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
    ::setenv(name, dir.c_str(), 1);
  }
  return scratch;
}

ScratchHome::~ScratchHome() {
  // A variable that was absent before is removed rather than left empty.
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace velkor::testing

#pragma once

// The tests' one temporary directory: a fresh private directory under the system's temporary
// directory, removed with everything in it when its owner goes.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::testing {

class ScratchDir {
 public:
  // A new directory named "velkor-<purpose>-XXXXXX", so that a leftover says whose it was. For
  // fixtures that report their failures as values.
  static std::expected<ScratchDir, std::string> create(std::string_view purpose);

  // The same for a test body or fixture member: a test cannot go on without its directory, so a
  // failure throws std::runtime_error, which GoogleTest reports as the test's failure.
  explicit ScratchDir(std::string_view purpose = "test");

  ScratchDir(ScratchDir&& other) noexcept;
  // Removes this directory, then takes over the other's.
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }
  // Gives the directory up so that it stays when its owner goes (kept for inspection after a failed
  // test); the path it had.
  std::filesystem::path keep() { return std::exchange(path_, {}); }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  struct Adopt {};
  ScratchDir(Adopt, std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
};

}  // namespace velkor::testing

/*
 * Owns one uniquely named directory under the system's temporary directory and deletes it with its
 * contents at the end. An empty path_ means nothing is owned, so moves empty their source and
 * remove() then does nothing.
 */
#include "testing/scratch_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velkor::testing {

std::expected<ScratchDir, std::string> ScratchDir::create(std::string_view purpose) {
  std::error_code error;
  const auto temp = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected("no temporary directory: " + error.message());
  std::string pattern = (temp / ("velkor-" + std::string(purpose) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot create " + pattern + ": " + std::strerror(errno));
  }
  return ScratchDir(Adopt{}, pattern);
}

ScratchDir::ScratchDir(std::string_view purpose) {
  auto made = create(purpose);
  if (!made) throw std::runtime_error(made.error());
  // Emptying made->path_ keeps made's destructor from deleting the directory just taken over.
  path_ = std::exchange(made->path_, {});
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchDir::~ScratchDir() {
  remove();
}

void ScratchDir::remove() {
  if (path_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  path_.clear();
}

}  // namespace velkor::testing

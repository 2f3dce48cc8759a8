#include "daemon/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace velkor::compute_core {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path instance_lock_path(const std::filesystem::path& state_file) {
  return std::filesystem::path(state_file).replace_extension("lock");
}

std::expected<InstanceLock, std::string> acquire_instance_lock(const std::filesystem::path& state_file) {
  auto cannot = [&](const std::string& why) {
    return std::unexpected("cannot lock " + state_file.string() + ": " + why);
  };
  if (state_file.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(state_file.parent_path(), error);
    if (error) return cannot(error.message());
  }
  const auto path = instance_lock_path(state_file);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return cannot(std::system_category().message(errno));
  // flock, not fcntl locks: an flock belongs to the open file, so a second open in this very process
  // conflicts too, and closing some other descriptor of the file does not drop it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      return std::unexpected("another `velkor compute` is using " + state_file.string());
    return cannot(std::system_category().message(error));
  }
  return InstanceLock(fd, path);
}

}  // namespace velkor::compute_core

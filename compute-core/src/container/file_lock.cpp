#include "container/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace velkor::compute_core::docker {
namespace {

// How often a waiting lock asks again; short against the 5 s and 30 s waits of its callers.
constexpr auto kLockPollInterval = std::chrono::milliseconds(10);

LockFileError io_error(std::string_view what, const std::filesystem::path& path, int code) {
  return {LockFileError::Kind::kIo,
          fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(code))};
}

LockFileError not_regular(const std::filesystem::path& path) {
  return {LockFileError::Kind::kNotRegular, fmt::format("{} is not a regular file", path.string())};
}

}  // namespace

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<LockedFile, LockFileError> open_lock_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a fifo in the lock's place from blocking the open; fstat refuses it after.
  LockedFile file(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!file.valid()) {
    const int code = errno;
    if (code == ELOOP || code == EISDIR) return std::unexpected(not_regular(path));
    return std::unexpected(io_error("open", path, code));
  }
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(io_error("inspect", path, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(path));
  return file;
}

std::expected<std::optional<LockedFile>, LockFileError> lock_whole_file(const std::filesystem::path& path,
                                                                        runtime::Clock::duration wait,
                                                                        const runtime::Clock& clock) {
  const auto deadline = clock.deadline_after(wait);
  for (;;) {
    auto file = open_lock_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    for (;;) {
      if (::flock(file->fd(), LOCK_EX | LOCK_NB) == 0) break;
      const int code = errno;
      if (code == EINTR) continue;
      if (code != EWOULDBLOCK) return std::unexpected(io_error("lock", path, code));
      if (clock.now() >= deadline) return std::optional<LockedFile>();
      std::this_thread::sleep_for(kLockPollInterval);
    }
    // The holder may have removed the lock file (a record's removal does) while this waited: a
    // lock on the unlinked file excludes nobody who opens the path now, so lock that one instead.
    struct stat held {};
    struct stat named {};
    if (::fstat(file->fd(), &held) != 0) return std::unexpected(io_error("inspect", path, errno));
    if (::lstat(path.c_str(), &named) == 0) {
      if (held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return std::optional<LockedFile>(std::move(*file));
    } else if (errno != ENOENT) {
      return std::unexpected(io_error("inspect", path, errno));
    }
    if (clock.now() >= deadline) return std::optional<LockedFile>();
  }
}

}  // namespace velkor::compute_core::docker

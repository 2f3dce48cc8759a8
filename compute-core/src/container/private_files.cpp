/*
 * Small POSIX file helpers that report failures as values instead of throwing. Callers build a
 * durable change from them in order: make the directory private, write and flush a temporary file,
 * rename it into place, then flush the directory so the new name itself survives a crash.
 */
#include "container/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velkor::compute_core::docker {

int Fd::close() {
  if (fd_ < 0) return 0;
  // The number is forgotten before the close, so the destructor or a second call cannot close a
  // descriptor that has since been reused.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string file_error(std::string_view what, const std::filesystem::path& path, int code) {
  return fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(code));
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir,
                                                    std::string_view not_a_directory) {
  struct stat info {};
  // lstat looks at a link itself, so a link to a real directory is not taken for one.
  if (::lstat(dir.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string(not_a_directory));
    return {};
  }
  if (errno != ENOENT) return std::unexpected(file_error("inspect", dir, errno));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(file_error("create", dir, errno));
  // Made by another process meanwhile: look again so a link made in the race is still refused.
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(file_error("inspect", dir, errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string(not_a_directory));
  return {};
}

std::expected<void, std::string> replace_file_exclusively(const std::filesystem::path& temp,
                                                          const std::filesystem::path& target,
                                                          std::string_view bytes) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(file_error("create", temp, errno));
  std::string failure;
  if (const int code = write_all(fd.get(), bytes); code != 0) {
    failure = file_error("write", temp, code);
  } else if (::fsync(fd.get()) != 0) {
    failure = file_error("flush", temp, errno);
  } else if (const int closed = fd.close(); closed != 0) {
    failure = file_error("close", temp, closed);
  } else if (::rename(temp.c_str(), target.c_str()) != 0) {
    failure = file_error("rename", temp, errno);
  } else {
    return {};
  }
  // Does nothing when the chain already closed the descriptor.
  fd.close();
  ::unlink(temp.c_str());
  return std::unexpected(std::move(failure));
}

std::expected<void, std::string> sync_directory(const std::filesystem::path& dir) {
  // The parent path of a bare file name is empty, and that means the working directory.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(file_error("open", dir, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(file_error("flush", dir, errno));
  return {};
}

}  // namespace velkor::compute_core::docker

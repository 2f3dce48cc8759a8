#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velkor::common {
namespace {

// The system's reason for errno `code`, starting lower case to fit inside our sentences.
std::string system_text(int code) {
  std::string text = std::system_category().message(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string failure(std::string_view step, const std::filesystem::path& path, int code) {
  return fmt::format("{} {}: {}", step, path.string(), system_text(code));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close's own failure (a deferred write error can surface here).
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::expected<void, std::string> write_staged(const std::filesystem::path& temp, const char* data,
                                              std::size_t size, unsigned mode) {
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return std::unexpected(failure("cannot create", temp, errno));
  while (size > 0) {
    ssize_t written = ::write(fd.get(), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("cannot write", temp, errno));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(failure("cannot flush", temp, errno));
  if (int code = fd.close(); code != 0) return std::unexpected(failure("cannot close", temp, code));
  return {};
}

FileReadError read_error(FileReadErrorKind kind, std::string message) {
  return FileReadError{kind, std::move(message)};
}

}  // namespace

std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, unsigned mode) {
  if (!path.has_filename())
    return std::unexpected(fmt::format("cannot write {}: not a file name", path.string()));
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(failure("cannot create directory", parent, ec.value()));
  }
  const std::filesystem::path temp = atomic_write_temp_path(path);
  auto staged = write_staged(temp, bytes.data(), bytes.size(), mode);
  if (staged && ::rename(temp.c_str(), path.c_str()) != 0) {
    staged = std::unexpected(
        fmt::format("cannot rename {} to {}: {}", temp.string(), path.string(), system_text(errno)));
  }
  if (!staged) ::unlink(temp.c_str());
  return staged;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes, unsigned mode) {
  return write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                           mode);
}

std::expected<std::string, FileReadError> read_bounded_regular_file(const std::filesystem::path& path,
                                                                    std::size_t max_bytes) {
  const std::string name = path.string();
  // O_NOFOLLOW refuses a link in the last component; O_NONBLOCK keeps a fifo from blocking the
  // open (it is refused right after by fstat).
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    int code = errno;
    if (code == ENOENT)
      return std::unexpected(read_error(FileReadErrorKind::kNotFound, fmt::format("no file at {}", name)));
    if (code == ELOOP) {
      return std::unexpected(
          read_error(FileReadErrorKind::kNotRegular, fmt::format("{} is a symbolic link", name)));
    }
    return std::unexpected(read_error(FileReadErrorKind::kIo, failure("cannot open", path, code)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(read_error(FileReadErrorKind::kIo, failure("cannot inspect", path, errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        read_error(FileReadErrorKind::kNotRegular, fmt::format("{} is not a regular file", name)));
  }
  auto too_large = [&] {
    return std::unexpected(
        read_error(FileReadErrorKind::kTooLarge, fmt::format("{} is larger than {} bytes", name, max_bytes)));
  };
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large();

  // Read one byte past the limit so that a file that grew since fstat is caught too.
  const std::size_t read_cap = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::string contents;
  contents.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) {
      if (filled > max_bytes) return too_large();
      contents.resize(std::min(read_cap, contents.size() * 2 + 64));
    }
    ssize_t got = ::read(fd.get(), contents.data() + filled, contents.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(FileReadErrorKind::kIo, failure("cannot read", path, errno)));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > max_bytes) return too_large();
  contents.resize(filled);
  return contents;
}

std::expected<void, std::string> remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(failure("cannot remove", path, errno));
  return {};
}

}  // namespace velkor::common

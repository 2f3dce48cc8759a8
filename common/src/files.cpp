#include "common/files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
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
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;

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

std::expected<void, std::string> write_all(int fd, const std::filesystem::path& name, const char* data,
                                           std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("cannot write", name, errno));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Longest part of the target's name a staging name repeats, so that it stays within the 255 bytes
// a file name may have.
constexpr std::size_t kStagingStemBytes = 200;

// A fresh staging name beside the target: ".<name>.<random>.tmp", hidden and never shared.
std::string staging_name(std::string_view target_name) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 12> random{};
  std::size_t filled = 0;
  while (filled < random.size()) {
    const ssize_t got = ::getrandom(random.data() + filled, random.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  // Without the kernel's randomness, O_EXCL still keeps every staging file private to one writer;
  // the counter only makes a retry pick another name.
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t mix = counter.fetch_add(1) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  std::string name = "." + std::string(target_name.substr(0, kStagingStemBytes)) + ".";
  for (std::size_t i = 0; i < random.size(); ++i) {
    const auto byte = static_cast<std::uint64_t>(random[i]) ^ ((mix >> ((i % 8) * 8)) & 0xff);
    name += kAlphabet[byte % kAlphabet.size()];
  }
  return name + ".tmp";
}

// Creates a staging file that no one else has (O_EXCL), so neither a planted file nor a planted link
// at its name can decide its mode or where the bytes go. The mode is set at creation.
std::expected<std::pair<FileDescriptor, std::string>, std::string> create_staging_file(
    int dir_fd, const std::filesystem::path& target, unsigned mode) {
  constexpr int kAttempts = 16;
  int code = EEXIST;
  for (int attempt = 0; attempt < kAttempts && code == EEXIST; ++attempt) {
    std::string name = staging_name(target.filename().string());
    FileDescriptor fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                               static_cast<mode_t>(mode)));
    if (fd.valid()) return std::pair<FileDescriptor, std::string>(std::move(fd), std::move(name));
    code = errno;
  }
  return std::unexpected(failure("cannot create a staging file for", target, code));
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

namespace {

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              unsigned mode) {
  if (!path.has_filename())
    return std::unexpected(fmt::format("cannot write {}: not a file name", path.string()));
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(failure("cannot create directory", parent, ec.value()));
  }
  const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
  // Staging, rename and the directory's flush all go through one descriptor of the directory, so they
  // act on the same directory even if its path is replaced meanwhile.
  FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return std::unexpected(failure("cannot open directory", dir, errno));

  auto staging = create_staging_file(dir_fd.get(), path, mode);
  if (!staging) return std::unexpected(std::move(staging.error()));
  auto& [fd, name] = *staging;
  const std::filesystem::path staged_path = dir / name;
  std::expected<void, std::string> result = write_all(fd.get(), staged_path, bytes.data(), bytes.size());
  if (result && ::fsync(fd.get()) != 0) result = std::unexpected(failure("cannot flush", staged_path, errno));
  if (result) {
    if (int code = fd.close(); code != 0)
      result = std::unexpected(failure("cannot close", staged_path, code));
  }
  const std::string target_name = path.filename().string();
  if (result && ::renameat(dir_fd.get(), name.c_str(), dir_fd.get(), target_name.c_str()) != 0) {
    result = std::unexpected(
        fmt::format("cannot rename {} to {}: {}", staged_path.string(), path.string(), system_text(errno)));
  }
  if (!result) {
    ::unlinkat(dir_fd.get(), name.c_str(), 0);
    return result;
  }
  // The rename is durable only once the directory is; some file systems cannot flush a directory
  // (EINVAL) and have nothing to flush.
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) {
    return std::unexpected(failure("cannot flush directory", dir, errno));
  }
  return {};
}

}  // namespace

std::string_view kind_text(FileWriteErrorKind) {
  return "";
}

std::expected<void, FileWriteError> write_file_atomic(const std::filesystem::path& path,
                                                      std::string_view bytes, unsigned mode) {
  if (auto replaced = replace_file(path, bytes, mode); !replaced)
    return fail(FileWriteErrorKind::kFailed, std::move(replaced.error()));
  return {};
}

std::expected<void, FileWriteError> write_file_atomic(const std::filesystem::path& path,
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

std::expected<void, FileWriteError> remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(FileWriteErrorKind::kFailed, failure("cannot remove", path, errno));
  return {};
}

}  // namespace velkor::common

#pragma once

// Whole-file flock locks on the small lock files beside the compute state (volume records, runtime
// pins). flock, not fcntl: fcntl locks do not exclude threads of one process and drop at any close
// of the file. Blocking: call only on a blocking thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "runtime/clock.h"

namespace velkor::compute_core::docker {

// An open lock file; closing it (destruction) releases the lock held on it.
class LockedFile {
 public:
  LockedFile() = default;
  explicit LockedFile(int fd) : fd_(fd) {}
  LockedFile(LockedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct LockFileError {
  enum class Kind {
    kNotRegular,  // the lock path is a directory, a link or anything else but a regular file
    kIo,
  };
  Kind kind;
  std::string message;  // names the file
};

// Opens the lock file for reading and writing, creating it (mode 0600) when missing, never
// truncating and never following a link; refuses anything but a regular file.
std::expected<LockedFile, LockFileError> open_lock_file(const std::filesystem::path& path);

// Opens the lock file and takes an exclusive flock on it, polling until `wait` has passed on
// `clock` (the deadline is fixed first). Answers none when the deadline passed first. A lock file
// removed or replaced while this waited is not the lock any more: the lock is taken again on the
// file the path names now.
std::expected<std::optional<LockedFile>, LockFileError> lock_whole_file(const std::filesystem::path& path,
                                                                        runtime::Clock::duration wait,
                                                                        const runtime::Clock& clock);

}  // namespace velkor::compute_core::docker

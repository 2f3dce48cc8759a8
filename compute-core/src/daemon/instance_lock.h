// The compute daemon's single-instance lock: an exclusive lock on `compute-state.lock` beside the
// state file, held for the daemon's whole run, so that two daemons (in two processes, or two runs in
// one process) never serve one enrolled identity at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velkor::compute_core {

// An open, locked lock file; closing it (destruction) releases the lock. Move-only.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<InstanceLock, std::string> acquire_instance_lock(const std::filesystem::path&);
  InstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The state file's path with its extension replaced by "lock": compute-state.json -> compute-state.lock.
std::filesystem::path instance_lock_path(const std::filesystem::path& state_file);

// Creates the state file's directory when missing, opens (creating, never truncating; mode 0600, closed
// on exec so a spawned program holds nothing) and locks the lock file without waiting. The lock belongs
// to this open file, so a second call fails even within one process. Errors: "another `velkor compute`
// is using {}" when the lock is held, else "cannot lock {}: {}" with the operating system's text; both
// name the state file. Blocking: call it on the blocking pool.
std::expected<InstanceLock, std::string> acquire_instance_lock(const std::filesystem::path& state_file);

}  // namespace velkor::compute_core

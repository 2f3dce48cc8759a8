#pragma once

// File steps shared by the key file, the volume records and the runtime pins beside the compute
// state: private directories, exclusive temporary files and whole writes. Blocking.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::compute_core::docker {

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; answers the close's errno, or 0.
  int close();

 private:
  int fd_;
};

// Writes everything, repeating after interrupted and partial writes; answers errno, or 0.
int write_all(int fd, std::string_view bytes);

// "cannot {what} {path}: {system's reason}".
std::string file_error(std::string_view what, const std::filesystem::path& path, int code);

// Makes the directory (one level, mode 0700) when missing. A link in its place, or anything but a
// directory, fails with `not_a_directory`.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir,
                                                    std::string_view not_a_directory);

// Creates `temp` exclusively (mode 0600, no link followed), writes the bytes in full, flushes them to
// disk and renames the file over `target`. On any failure the temporary file is removed, so it can
// neither block a later write nor linger; `target` stays as it was.
std::expected<void, std::string> replace_file_exclusively(const std::filesystem::path& temp,
                                                          const std::filesystem::path& target,
                                                          std::string_view bytes);

// Flushes a directory's entries (a rename or removal in it) to disk.
std::expected<void, std::string> sync_directory(const std::filesystem::path& dir);

}  // namespace velkor::compute_core::docker

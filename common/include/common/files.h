#pragma once

// File primitives for the records of the data directory: whole-file atomic replacement and
// bounded reads that refuse anything but a regular file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::common {

// The target's name with its extension replaced by "tmp" ("compute-state.json" -> "compute-state.tmp",
// "lock" -> "lock.tmp"): the fixed staging name of earlier writers, which clearing a record still
// removes. write_file_atomic never uses it.
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target);

// File modes for write_file_atomic: the profile's default (the umask applies), or owner-only for
// files that hold a secret.
inline constexpr unsigned kDefaultFileMode = 0666;
inline constexpr unsigned kPrivateFileMode = 0600;

// Writes bytes to a new staging file beside `path` (".<name>.<random>.tmp", created exclusively with
// `mode`, so nothing already there decides its rights or where the bytes go), fsyncs and closes it,
// renames it over `path` in one step and fsyncs the directory. Concurrent writers of one path each
// use their own staging file: the last rename wins and readers see one whole value. Missing parent
// directories are created. On failure the staging file is removed and any previous `path` stays as
// it was, except when only the directory's final flush fails (the new bytes are then in place); the
// error text names the step, the file and the system's reason ("cannot rename ...: no space left
// on device").
//
// Writing and removing fail in one way as far as callers care; the detail is that whole sentence.
enum class FileWriteErrorKind { kFailed };
std::string_view kind_text(FileWriteErrorKind kind);
using FileWriteError = Error<FileWriteErrorKind>;

std::expected<void, FileWriteError> write_file_atomic(const std::filesystem::path& path,
                                                      std::string_view bytes,
                                                      unsigned mode = kDefaultFileMode);
std::expected<void, FileWriteError> write_file_atomic(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes,
                                                      unsigned mode = kDefaultFileMode);

enum class FileReadErrorKind {
  kNotFound,    // nothing at the path
  kNotRegular,  // a symbolic link, directory, fifo, socket or device
  kTooLarge,    // more than the allowed bytes (also when the file grows while read)
  kIo,          // anything else the system refuses
};

struct FileReadError {
  FileReadErrorKind kind;
  std::string message;  // lower case, names the file
};

// Reads the whole file at `path` when it is a regular file (not followed through a symbolic link)
// of at most max_bytes bytes. Opening never blocks on a fifo.
std::expected<std::string, FileReadError> read_bounded_regular_file(const std::filesystem::path& path,
                                                                    std::size_t max_bytes);

// Removes the file; a file that is already gone is success.
std::expected<void, FileWriteError> remove_file_if_exists(const std::filesystem::path& path);

}  // namespace velkor::common

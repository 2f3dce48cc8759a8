/*
 * Appends formatted log lines to one regular file through a raw descriptor and starts that file
 * anew at its size limit. Creating the sink makes the folder and opens the file; each later line
 * goes through the sink method, which keeps a running byte count beside the descriptor. One helper
 * does every open and sets both, so after a failed reopen the descriptor is -1 and the next line
 * tries again.
 */
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velkor::common::detail {

std::expected<std::shared_ptr<LogFileSink>, std::string> LogFileSink::open(std::filesystem::path path,
                                                                           std::size_t max_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected("cannot create log directory " + path.parent_path().string() + ": " +
                           ec.message());
  std::shared_ptr<LogFileSink> sink(new LogFileSink(std::move(path), max_bytes));
  if (auto opened = sink->open_file(false); !opened) return std::unexpected(opened.error());
  // open_file(false) has just read size_ from the file. With max_bytes 100, a file of 99 bytes is
  // kept and one of 100 is replaced.
  if (sink->size_ >= max_bytes) {
    if (auto fresh = sink->open_file(true); !fresh) return std::unexpected(fresh.error());
  }
  return sink;
}

LogFileSink::~LogFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> LogFileSink::open_file(bool fresh) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // O_APPEND puts each write at the current end, O_CLOEXEC keeps the descriptor out of executed
  // programs, and O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (fresh) {
    // Deleted rather than truncated: a reader holding the old file keeps what it had.
    ::unlink(path_.c_str());
    flags |= O_TRUNC;
  }
  fd_ = ::open(path_.c_str(), flags, 0644);
  if (fd_ < 0) return std::unexpected("cannot open log file " + path_.string() + ": " + std::strerror(errno));
  struct stat info {};
  // Asks the open descriptor rather than the path, so the object tested is the one written to.
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return std::unexpected("cannot open log file " + path_.string() + ": not a regular file");
  }
  size_ = static_cast<std::size_t>(info.st_size);
  return {};
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (fd_ < 0 && !open_file(false)) return;  // standard output still has the line
  // A line longer than the limit still goes whole into an empty file.
  if (size_ > 0 && size_ + line.size() > max_bytes_ && !open_file(true)) return;
  const char* data = line.data();
  std::size_t left = line.size();
  // write() may take only part of the data. On a failure the rest of the line is dropped, and
  // size_ counts just the bytes that went out.
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
    size_ += static_cast<std::size_t>(written);
  }
}

}  // namespace velkor::common::detail

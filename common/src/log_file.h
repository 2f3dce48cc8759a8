#pragma once

// The log file: one file, appended to, deleted and started anew when the next line would take it past
// its size limit. Lines go straight to the file descriptor (no user-space buffer), so a record written
// just before an abort is not lost.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace velkor::common::detail {

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Creates the folder of `path` with its parents, then opens the file for appending; a file already
  // holding `max_bytes` or more is replaced by an empty one.
  static std::expected<std::shared_ptr<LogFileSink>, std::string> open(std::filesystem::path path,
                                                                       std::size_t max_bytes);
  ~LogFileSink() override;
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  LogFileSink(std::filesystem::path path, std::size_t max_bytes)
      : path_(std::move(path)), max_bytes_(max_bytes) {}
  std::expected<void, std::string> open_file(bool fresh);

  std::filesystem::path path_;
  std::size_t max_bytes_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

}  // namespace velkor::common::detail

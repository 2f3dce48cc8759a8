#pragma once

// One logging facade for the whole agent: a logger per target (a module path such as
// `velkor_compute_core::daemon`), all writing the same lines to one shared set of sinks (standard
// output and one size-capped file in the application log directory).

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "common/error.h"

namespace velkor::common {

enum class LogLevel { kError, kWarn, kInfo, kDebug, kTrace };

// Largest size of the log file (decimal bytes). Only one file is kept: a full one is deleted and
// started anew, so the logs never take more than this.
inline constexpr std::size_t kMaxLogFileBytes = 5'000'000;
// The product name with the extension `log`.
inline constexpr std::string_view kLogFileName = "Velkor.log";
// The bandwidth estimator's diagnostic target: its debug records are admitted only when
// kBweDebugVariable is set when logging is initialised.
inline constexpr std::string_view kBweTarget = "velkor_bwe";
inline constexpr std::string_view kBweDebugVariable = "VELKOR_BWE_DEBUG";

struct LogOptions {
  // Directory of the log file (created with its parents when missing); no file when empty.
  std::optional<std::filesystem::path> log_dir;
  LogLevel level = LogLevel::kInfo;
};

// Logging has one way to fail: the file (or its directory) cannot be opened. The detail is the
// whole sentence ("cannot open log file ...: ...").
enum class LogErrorKind { kFileUnavailable };
std::string_view kind_text(LogErrorKind kind);
using LogError = Error<LogErrorKind>;

// Installs the sinks and levels for every logger, those made before included. May be called
// again (the sinks are replaced). When the log file cannot be opened, standard output still
// works and the reason is returned.
std::expected<void, LogError> init_logging(const LogOptions& options);

// The logger of a target, created on first use; safe from any thread. Before init_logging runs,
// loggers write to standard output at info level.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// One record as it is written, on standard output and in the file alike:
// `[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n`, the time in UTC whatever TZ says.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            LogLevel level, std::string_view message);

// A sentence followed by structured fields: `sentence key=value key="text with spaces"`. Values
// that are empty or hold white space, quotes, '=' or '\' are quoted with '"' and '\' escaped.
std::string log_fields(std::string_view sentence,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// ---- test hooks ----------------------------------------------------------------------------------

// Adds a sink that receives every record any logger emits (after its level filter).
void add_test_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_test_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

struct CapturedLogLine {
  LogLevel level;
  std::string target;
  std::string text;  // the formatted message, without time, level or target
};

// Captures every record while it lives (a test sink added on construction, removed on
// destruction).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLogLine> lines() const;
  // True when some record's text equals `text` (optionally only for one target).
  bool contains(std::string_view text, std::optional<std::string_view> target = std::nullopt) const;

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace velkor::common

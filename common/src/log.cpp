/*
 * Hands out one spdlog logger per target and lets the outputs and levels of all of them be changed
 * together at run time. Each logger writes to two shared sinks held by a registry: one leads to
 * stdout and the optional log file, the other to sinks attached by tests. init_logging swaps the
 * contents of the first and resets the levels, so loggers obtained earlier follow along.
 * LineFormatter writes messages with a UTC time and escapes control characters, except in panic
 * records, while captures keep the raw text.
 */
#include "common/log.h"

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include <spdlog/details/log_msg.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/panic.h"
#include "log_escape.h"
#include "log_file.h"

namespace velkor::common {
namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return spdlog::level::err;
    case LogLevel::kWarn:
      return spdlog::level::warn;
    case LogLevel::kInfo:
      return spdlog::level::info;
    case LogLevel::kDebug:
      return spdlog::level::debug;
    case LogLevel::kTrace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return LogLevel::kTrace;
    case spdlog::level::debug:
      return LogLevel::kDebug;
    case spdlog::level::info:
      return LogLevel::kInfo;
    case spdlog::level::warn:
      return LogLevel::kWarn;
    default:
      return LogLevel::kError;
  }
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      return "TRACE";
  }
  return "INFO";
}

void append_log_line(spdlog::memory_buf_t& dest, std::chrono::system_clock::time_point when,
                     std::string_view target, LogLevel level, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target,
                 level_name(level));
  // A panic record escapes its own parts (panic_record): its line feeds before the frames stay.
  if (target == kPanicTarget) {
    dest.append(message.data(), message.data() + message.size());
  } else {
    const std::string escaped = detail::escape_log_text(message);
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  dest.push_back('\n');
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_log_line(dest, msg.time, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    from_spdlog(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

std::shared_ptr<spdlog::sinks::sink> make_stdout_sink() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(std::make_unique<LineFormatter>());
  return sink;
}

// Matches the target itself and its `::` children, not other names that merely start the same way.
bool is_bwe_target(std::string_view target) {
  return target == kBweTarget ||
         (target.starts_with(kBweTarget) && target.substr(kBweTarget.size()).starts_with("::"));
}

struct Registry {
  // Guards loggers, level and bwe_debug. The two sinks lock themselves, and their pointers are
  // never reassigned.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Every logger writes to these two; replacing their contents redirects all loggers at once.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // Kept apart from outputs so that init_logging can't drop a running capture.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> test_sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  LogLevel level = LogLevel::kInfo;
  bool bwe_debug = false;

  Registry() { outputs->set_sinks({make_stdout_sink()}); }

  // The caller must hold the mutex.
  spdlog::level::level_enum level_for(std::string_view target) const {
    if (!is_bwe_target(target)) return to_spdlog(level);
    // The estimator's diagnostics are very chatty: debug only on request, never by the default.
    if (bwe_debug) return spdlog::level::debug;
    // spdlog levels rise with severity, so max picks the quieter one: a general level of debug
    // still leaves these targets at info, and error stays error.
    return std::max(to_spdlog(level), spdlog::level::info);
  }
};

Registry& registry() {
  // Never destroyed: loggers may still be used by threads that outlive static destruction.
  static Registry* instance = new Registry();
  return *instance;
}

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLogLine> lines() {
    // mutex_ belongs to base_sink, which holds it while calling sink_it_, so this copy can't
    // overlap a write. sink_it_ itself must not lock it again.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The views in msg are only good during the call, so the strings are copied. The payload is
    // stored before any formatting or escaping.
    lines_.push_back(CapturedLogLine{from_spdlog(msg.level),
                                     std::string(msg.logger_name.data(), msg.logger_name.size()),
                                     std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLogLine> lines_;
};

bool needs_quotes(std::string_view value) {
  // An empty value becomes `key=""`, so that it stays visible.
  if (value.empty()) return true;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

}  // namespace

namespace detail {

namespace {

// The length of the control character at `at`: 1 for U+0000-U+001F and U+007F, 2 for U+0080-U+009F
// (C2 80 to C2 9F in UTF-8), 0 for anything else.
std::size_t control_length(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7f) return 1;
  // Only C2 opens a two-byte control: C2 85 gives 2, C2 A9 gives 0, and a C2 at the end of the
  // text counts as plain.
  if (byte == 0xc2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Start of the run not yet copied; text between control characters is appended in one piece.
  std::size_t plain = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = control_length(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    out.append(text.substr(plain, at - plain));
    const auto code = static_cast<unsigned char>(text[at + length - 1]);
    if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{{{:x}}}", code);
    }
    at += length;
    plain = at;
  }
  out.append(text.substr(plain));
  return out;
}

}  // namespace detail

std::string_view kind_text(LogErrorKind) {
  return "";
}

std::expected<void, LogError> init_logging(const LogOptions& options) {
  Registry& reg = registry();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{make_stdout_sink()};
  std::expected<void, LogError> result;
  // If the file can't be opened, logging is still set up with stdout alone and the error is
  // returned at the end.
  if (options.log_dir && !options.log_dir->empty()) {
    if (auto file = detail::LogFileSink::open(*options.log_dir / kLogFileName, kMaxLogFileBytes)) {
      (*file)->set_formatter(std::make_unique<LineFormatter>());
      sinks.push_back(std::move(*file));
    } else {
      result = fail(LogErrorKind::kFileUnavailable, std::move(file.error()));
    }
  }

  // The file is opened before the lock is taken, so other threads calling logger() don't wait for
  // it.
  std::lock_guard lock(reg.mutex);
  reg.level = options.level;
  // Only presence counts, so an empty value turns it on too.
  reg.bwe_debug = std::getenv(std::string(kBweDebugVariable).c_str()) != nullptr;
  reg.outputs->set_sinks(std::move(sinks));
  for (auto& [target, log] : reg.loggers) log->set_level(reg.level_for(target));
  return result;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // The lock is held from lookup to insertion, so two threads asking for a new target get the same
  // logger.
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second;
  auto log = std::make_shared<spdlog::logger>(std::string(target),
                                              spdlog::sinks_init_list{reg.outputs, reg.test_sinks});
  log->set_level(reg.level_for(target));
  // Messages at info and above flush the sinks at once, while debug and trace lines may wait in a
  // buffer.
  log->flush_on(spdlog::level::info);
  reg.loggers.emplace(std::string(target), log);
  return log;
}

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            LogLevel level, std::string_view message) {
  spdlog::memory_buf_t line;
  append_log_line(line, when, target, level, message);
  return std::string(line.data(), line.size());
}

// For the sentence `joined` with room `a b` and id `7` the result is `joined room="a b" id=7`.
// Line breaks only cause quoting here; escaping them is left to append_log_line.
std::string log_fields(std::string_view sentence,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string line(sentence);
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    if (!needs_quotes(value)) {
      line += value;
      continue;
    }
    line += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

void add_test_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  registry().test_sinks->add_sink(std::move(sink));
}

void remove_test_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().test_sinks->remove_sink(sink);
}

// Sees what passes each logger's level, from all threads, until the destructor detaches it.
LogCapture::LogCapture() : sink_(std::make_shared<CaptureSink>()) {
  add_test_sink(sink_);
}

LogCapture::~LogCapture() {
  remove_test_sink(sink_);
}

std::vector<CapturedLogLine> LogCapture::lines() const {
  return static_cast<CaptureSink&>(*sink_).lines();
}

// Compares whole messages, not parts of them; without a target, a line from any logger matches.
bool LogCapture::contains(std::string_view text, std::optional<std::string_view> target) const {
  for (const auto& line : lines()) {
    if (line.text == text && (!target || line.target == *target)) return true;
  }
  return false;
}

}  // namespace velkor::common

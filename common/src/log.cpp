#include "common/log.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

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

// Level names of our five levels, padded to one width so that columns line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (from_spdlog(msg.level)) {
      case LogLevel::kError:
        name = "ERROR";
        break;
      case LogLevel::kWarn:
        name = " WARN";
        break;
      case LogLevel::kInfo:
        name = " INFO";
        break;
      case LogLevel::kDebug:
        name = "DEBUG";
        break;
      case LogLevel::kTrace:
        name = "TRACE";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// UTC time with microseconds, level, target, message.
std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return formatter;
}

std::shared_ptr<spdlog::sinks::sink> make_stdout_sink() {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  sink->set_formatter(make_formatter());
  return sink;
}

bool is_bwe_target(std::string_view target) {
  return target == kBweTarget ||
         (target.starts_with(kBweTarget) && target.substr(kBweTarget.size()).starts_with("::"));
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Every logger writes to these two; replacing their contents redirects all loggers at once.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::dist_sink_mt> test_sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  LogLevel level = LogLevel::kInfo;
  bool bwe_debug = false;

  Registry() { outputs->set_sinks({make_stdout_sink()}); }

  spdlog::level::level_enum level_for(std::string_view target) const {
    if (!is_bwe_target(target)) return to_spdlog(level);
    // The estimator's diagnostics are very chatty: debug only on request, never by the default.
    if (bwe_debug) return spdlog::level::debug;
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
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(CapturedLogLine{from_spdlog(msg.level),
                                     std::string(msg.logger_name.data(), msg.logger_name.size()),
                                     std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLogLine> lines_;
};

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> init_logging(const LogOptions& options) {
  Registry& reg = registry();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{make_stdout_sink()};
  std::expected<void, std::string> result;
  if (options.log_dir && !options.log_dir->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*options.log_dir, ec);
    if (ec) {
      result =
          std::unexpected("cannot create log directory " + options.log_dir->string() + ": " + ec.message());
    } else {
      try {
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (*options.log_dir / kLogFileName).string(), kMaxLogFileBytes, kKeptLogFiles);
        file->set_formatter(make_formatter());
        sinks.push_back(std::move(file));
      } catch (const std::exception& e) {
        result = std::unexpected(std::string("cannot open log file: ") + e.what());
      }
    }
  }

  std::lock_guard lock(reg.mutex);
  reg.level = options.level;
  reg.bwe_debug = std::getenv(std::string(kBweDebugVariable).c_str()) != nullptr;
  reg.outputs->set_sinks(std::move(sinks));
  for (auto& [target, log] : reg.loggers) log->set_level(reg.level_for(target));
  return result;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second;
  auto log = std::make_shared<spdlog::logger>(std::string(target),
                                              spdlog::sinks_init_list{reg.outputs, reg.test_sinks});
  log->set_level(reg.level_for(target));
  log->flush_on(spdlog::level::info);
  reg.loggers.emplace(std::string(target), log);
  return log;
}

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

LogCapture::LogCapture() : sink_(std::make_shared<CaptureSink>()) {
  add_test_sink(sink_);
}

LogCapture::~LogCapture() {
  remove_test_sink(sink_);
}

std::vector<CapturedLogLine> LogCapture::lines() const {
  return static_cast<CaptureSink&>(*sink_).lines();
}

bool LogCapture::contains(std::string_view text, std::optional<std::string_view> target) const {
  for (const auto& line : lines()) {
    if (line.text == text && (!target || line.target == *target)) return true;
  }
  return false;
}

}  // namespace velkor::common

/*
 * Writes a last error record with thread name, message, place and backtrace to the log and then
 * aborts the process. Reports come from explicit panics, from exceptions handed in and, once the
 * hook is installed, from std::terminate. They all end in one function that does not return and is
 * guarded by a process-wide flag. The record is built by a separate formatting function that
 * touches neither the log nor the flag.
 */
#include "common/panic.h"

#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "log_escape.h"

namespace velkor::common {
namespace {

// glibc's backtrace() needs a fixed buffer; deeper frames are rarely where the fault is.
constexpr int kMaxPanicFrames = 64;
// Linux thread names hold at most 15 characters.
constexpr std::size_t kThreadNameLength = 15;
constexpr std::string_view kUnknownFile = "<unknown>";

// Never cleared again, since the first panic ends the process.
std::atomic<bool> panicking{false};

std::vector<std::string> backtrace_frames() {
  std::array<void*, kMaxPanicFrames> addresses{};
  const int count = ::backtrace(addresses.data(), kMaxPanicFrames);
  std::vector<std::string> frames;
  if (count <= 0) return frames;
  // Returns one allocated block holding both the pointers and their texts, so a single free
  // releases it. On failure it is null, and the frames then show bare addresses.
  char** symbols = ::backtrace_symbols(addresses.data(), count);
  for (int i = 0; i < count; ++i) {
    frames.push_back(
        fmt::format("{:>4}: {}", i, symbols != nullptr ? symbols[i] : fmt::format("{}", addresses[i])));
  }
  std::free(symbols);
  return frames;
}

std::string exception_message(const std::exception_ptr& error) {
  if (!error) return "terminate called without an active exception";
  // An exception_ptr does not reveal its content; rethrowing it is how its text is reached.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Box<Any>";
  }
}

[[noreturn]] void record_and_abort(std::string_view message, std::string_view file,
                                   std::uint_least32_t line) noexcept {
  // A panic inside the recording (or on a second thread meanwhile) must not loop or interleave.
  if (panicking.exchange(true)) std::abort();
  // Logging can throw, for instance when memory runs out. In a noexcept function that would lead
  // to std::terminate and, through the hook, back here, so it is swallowed and the abort below
  // still runs.
  try {
    auto log = logger(kPanicTarget);
    log->error("{}", panic_record(current_thread_name(), message, file, line, backtrace_frames()));
    // abort() flushes nothing, so what the logger still holds must go out now.
    log->flush();
  } catch (...) {
  }
  std::abort();
}

void on_terminate() {
  std::string message;
  try {
    message = exception_message(std::current_exception());
  } catch (...) {
    message = "Box<Any>";
  }
  record_and_abort(message, kUnknownFile, 0);
}

}  // namespace

std::string panic_record(std::string_view thread, std::string_view message, std::string_view file,
                         std::uint_least32_t line, const std::vector<std::string>& frames) {
  // The log line keeps this record's own line feeds, so each part is escaped here: an exception's text
  // is anybody's.
  using detail::escape_log_text;
  // Gives for example: thread 'main' panicked at 'boom': a.cpp:12. The frames follow, one to a
  // line.
  std::string record = fmt::format("thread '{}' panicked at '{}': {}:{}", escape_log_text(thread),
                                   escape_log_text(message), escape_log_text(file), line);
  if (frames.empty()) return record;
  record += '\n';
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) record += '\n';
    record += escape_log_text(frames[i]);
  }
  return record;
}

std::string current_thread_name() {
  // On Linux the main thread's id equals the process id.
  if (::gettid() == ::getpid()) return "main";
  std::array<char, kThreadNameLength + 1> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0 || name[0] == '\0')
    return "<unnamed>";
  const std::string_view own(name.data());
  const std::string_view program(program_invocation_short_name);
  // A new thread inherits its creator's name, which starts out as the program's name cut to 15
  // characters. Such a name means that nobody named the thread: for a program
  // "telemetry-collector" it would be "telemetry-colle".
  if (own == program.substr(0, kThreadNameLength)) return "<unnamed>";
  return std::string(own);
}

void report_panic(std::exception_ptr error, std::source_location where) noexcept {
  // Fetching the exception's text can itself fail for lack of memory, so the attempt is guarded
  // and a short fixed text takes its place.
  std::string message;
  try {
    message = exception_message(error);
  } catch (...) {
    message = "Box<Any>";
  }
  record_and_abort(message, where.file_name(), where.line());
}

void panic(std::string_view message, std::source_location where) noexcept {
  record_and_abort(message, where.file_name(), where.line());
}

void install_panic_hook() {
  // The handler applies to the whole process. Until this runs, an uncaught exception ends the
  // process without a record.
  std::set_terminate(&on_terminate);
}

}  // namespace velkor::common

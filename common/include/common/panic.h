#pragma once

// The panic record: whatever thread or task lets an exception escape (or calls panic()), one line is
// logged at level error under the target `panic`, then the process aborts. Nothing is written to
// standard error: a panic before logging is set up is recorded nowhere.

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::common {

inline constexpr std::string_view kPanicTarget = "panic";

// "thread '{thread}' panicked at '{message}': {file}:{line}", then a line feed and the frames, one a
// line, when there are any.
std::string panic_record(std::string_view thread, std::string_view message, std::string_view file,
                         std::uint_least32_t line, const std::vector<std::string>& frames);

// The calling thread's name: "main" for the process's first thread, else the name it was given, or
// "<unnamed>" when it has none of its own (a new thread inherits the program's name).
std::string current_thread_name();

// Logs the record of `error` (its what(), or "Box<Any>" when it is not a std::exception) caught at
// `where`, with the calling thread's backtrace, then aborts. The form runtime::set_panic_handler takes.
[[noreturn]] void report_panic(std::exception_ptr error, std::source_location where) noexcept;

// A deliberate panic with `message` at the caller's place.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

// A std::terminate handler that logs the record of the exception in flight (the place unknown) and
// aborts: covers threads and calls with no guard of their own.
void install_panic_hook();

}  // namespace velkor::common

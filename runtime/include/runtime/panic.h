#pragma once

// A task or thread that lets an exception escape ends the process: the exception is recorded with the
// place it was caught, then the process aborts, so nothing runs on after a half-done change. The
// recording is the logging layer's; it installs itself with set_panic_handler at start-up.

#include <exception>
#include <source_location>
#include <utility>

namespace velkor::runtime {

// Records the escaping exception and where it was caught; must not return.
using PanicHandler = void (*)(std::exception_ptr error, std::source_location where) noexcept;

// Installs the process's handler (before any task or thread starts). Safe to call from any thread.
void set_panic_handler(PanicHandler handler) noexcept;

// Hands the exception to the installed handler; without one, std::terminate with the exception
// current (so a terminate handler still sees it). Never returns.
[[noreturn]] void panic(std::exception_ptr error, std::source_location where) noexcept;

// Runs a thread's body; an exception escaping it ends the process through panic().
template <class Body>
void guard_thread_entry(Body&& body, std::source_location where = std::source_location::current()) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    panic(std::current_exception(), where);
  }
}

}  // namespace velkor::runtime

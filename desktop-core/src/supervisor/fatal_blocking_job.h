#pragma once

// Blocking jobs that must not fail half-way: when one throws, what it touched (a file, the credential
// store, a watch beside its file) can no longer be trusted, so the throw is logged under the `panic`
// target with the caller's text and the process ends.

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.h"

namespace velkor::desktop_core {

// Logs `what` with the exception's text under `panic`, flushes the log and aborts.
[[noreturn]] void abort_after_blocking_panic(std::string_view what, const std::exception_ptr& error);

// Runs `job` on the blocking pool and answers its result; a job that throws ends the process with
// `panic_text`.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job>> run_blocking_or_abort(runtime::BlockingPool& blocking,
                                                                        Job job,
                                                                        std::string_view panic_text) {
  std::exception_ptr thrown;
  try {
    co_return co_await blocking.run(std::move(job));
  } catch (...) {
    thrown = std::current_exception();
  }
  abort_after_blocking_panic(panic_text, thrown);
}

}  // namespace velkor::desktop_core
